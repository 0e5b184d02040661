#!/usr/bin/env bash
# Runs the examples (examples/) on real files in a temporary directory and
# compares every file they received with its source:
# - receive_files from local files, and from fanout2-gateway;
# - receive_and_upload from the gateway, paused in its first run and
#   resumed by the second, whose uploaded report must say what it should.
# Each run of a method talks to the gateway on one connection: the upload
# after the receive uses the stream's connection, and the gateway refuses
# no frame.
# Usage: run_examples.sh EXAMPLES-DIR FANOUT2-GATEWAY
set -euo pipefail
examples=$1
gateway=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/fanout2-examples-XXXXXX")
gw_pid=
cleanup() {
  if [ -n "$gw_pid" ]; then
    kill "$gw_pid" 2>/dev/null || true
    wait "$gw_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$1" >&2
  [ ! -f "$work/gateway.log" ] || { echo "--- gateway log:" >&2; cat "$work/gateway.log" >&2; }
  exit 1
}

mkdir "$work/dist" "$work/uploads" "$work/local" "$work/net" "$work/result"
head -c 40000 /dev/urandom >"$work/dist/first.bin"   # two full blocks and a part
head -c 16384 /dev/urandom >"$work/dist/second.bin"  # exactly one block
head -c 1 /dev/urandom >"$work/dist/third.bin"
: >"$work/dist/empty.bin"
names=(first second third empty)
files=()
for n in "${names[@]}"; do files+=("$work/dist/$n.bin"); done
same() {  # same DIR: every file in DIR equals its source
  for n in "${names[@]}"; do
    cmp "$work/dist/$n.bin" "$1/$n.bin" || fail "$1/$n.bin differs from its source"
  done
}

# From local files; a file that is not there: one line, a failure status.
"$examples/receive_files" "$work/local" D1 "${files[@]}" >/dev/null
same "$work/local"
if "$examples/receive_files" "$work/local" D1 "$work/dist/missing.bin" 2>"$work/err"; then
  fail "a missing file was not refused"
fi

# From the gateway. The pause comes in the first session only.
"$gateway" --listen "$work/gw.sock" --dir "$work/dist" --uploads "$work/uploads" --ready-file "$work/gw.ready" \
  --block-size 4096 --pause-after 20000 --fault-sessions 1 2>"$work/gateway.log" &
gw_pid=$!
for _ in $(seq 200); do [ -f "$work/gw.ready" ] && break; sleep 0.05; done
[ -f "$work/gw.ready" ] || fail "the gateway did not start"
export UKO_GATEWAY=$work/gw.sock

status=0
"$examples/receive_and_upload" "$work/result" D1 "${files[@]}" >/dev/null 2>"$work/err" || status=$?
[ "$status" = 4 ] || fail "receive_and_upload: expected status 4 (paused), got $status: $(cat "$work/err")"
[ "$(stat -c %s "$work/result/first.bin")" = 20000 ] || fail "the paused run did not keep its 20000 octets"
"$examples/receive_and_upload" "$work/result" D1 "${files[@]}" >/dev/null
same "$work/result"
printf 'first.bin 40000\nsecond.bin 16384\nthird.bin 1\nempty.bin 0\n' >"$work/report"
cmp "$work/report" "$work/uploads/session-2-upload-1" || fail "the uploaded report differs"
grep -q "session 2: sent segment first.bin from 20000 to 40000" "$work/gateway.log" ||
  fail "the second run did not resume first.bin"

"$examples/receive_files" --gateway "$work/net" D1 "${files[@]}" >/dev/null
same "$work/net"

kill "$gw_pid"
wait "$gw_pid" || true
gw_pid=
[ "$(grep -c 'endpoint connected' "$work/gateway.log")" = 3 ] || fail "three runs did not make three connections"
! grep -q 'malformed' "$work/gateway.log" || fail "the gateway refused a frame"
echo "examples passed"
