#!/usr/bin/env bash
# A distribution end to end through an endpoint depot, with the depot
# administration command given as the first argument: packs a distribution
# of random segments into a distribution directory (data files and their
# ".itc" segment descriptions, with checksums), loads it into a depot from
# two processes at once, reads every segment back and compares it with its
# source, verifies the depot against the checksums, registers
# a segment a second time, releases the registrations, and purges the depot
# (unused, expired, then all segments). Everything happens in a temporary
# directory, which is removed at the end (kept with KEEP=1).
set -euo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fanout2-run-XXXXXX")
cleanup() {
  # The depot's semaphores belong to this working directory: remove them
  # with it.
  (cd "$work" && "$tool" remove-locks >/dev/null) || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# The segments' files left in the depot ("lock-directory" names the working
# directory whose lock files guard it and stays).
segment_files() { find depot -mindepth 1 ! -name lock-directory | wc -l; }
cd "$work"
export UKO_LOG_FILE="$work/depot.log" UKO_LOG_LEVEL="${UKO_LOG_LEVEL:-1}"

echo "== a distribution of 6 segments"
mkdir source
for n in 1 2 3 4 5 6; do
  head -c $((n * 37000 + n)) /dev/urandom > "source/seg$n.bin"
done
"$tool" pack source dist 7

echo "== loaded into the depot by two processes at once"
"$tool" -d depot -b 4096 load dist 3600 > load1.out &
"$tool" -d depot -b 4096 load dist 3600 > load2.out
wait
cat load1.out load2.out
"$tool" -d depot list

echo "== every segment read back and compared with its source"
for f in source/*; do
  name=$(basename "$f")
  "$tool" -d depot get "$name" 7 "copy-$name" >/dev/null
  cmp "$f" "copy-$name"
done
echo "all 6 segments identical"
"$tool" -d depot verify

echo "== registrations given back: two per segment"
for f in source/*; do
  name=$(basename "$f")
  "$tool" -d depot release "$name" 7 >/dev/null
done
"$tool" -d depot list
for f in source/*; do
  name=$(basename "$f")
  "$tool" -d depot release "$name" 7 >/dev/null
done
"$tool" -d depot list | tail -n 1
left=$(segment_files)
[ "$left" -eq 0 ] || { echo "depot not empty: $left files"; exit 1; }

echo "== purges: registered segments stay, expired ones go"
# Loaded with a deadline that has passed (one second after 1970): no wait.
"$tool" -d depot load dist @1 >/dev/null
"$tool" -d depot purge
"$tool" -d depot list | tail -n 1
"$tool" -d depot purge --expired
"$tool" -d depot list | tail -n 1
"$tool" -d depot load dist >/dev/null
"$tool" -d depot purge --force
"$tool" -d depot list | tail -n 1
left=$(segment_files)
[ "$left" -eq 0 ] || { echo "depot not empty: $left files"; exit 1; }
echo "distribution done"
