#!/usr/bin/env bash
# Runs the receive_files example (the program given) on real files in a
# temporary directory and compares what it wrote with its sources.
set -euo pipefail
example=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fanout2-example-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
head -c 40000 /dev/urandom > "$work/in/first.bin"   # two full blocks and a part
head -c 16384 /dev/urandom > "$work/in/second.bin"  # exactly one block
head -c 1 /dev/urandom > "$work/in/third.bin"
"$example" "$work/out" D1 "$work/in/first.bin" "$work/in/second.bin" "$work/in/third.bin"
for f in first second third; do
  cmp "$work/in/$f.bin" "$work/out/$f.bin"
done
# A file that is not there: one line on standard error, a failure status.
if "$example" "$work/out" D1 "$work/in/missing.bin" 2> "$work/err"; then
  echo "a missing file was not refused" >&2; exit 1
fi
echo "example passed"
