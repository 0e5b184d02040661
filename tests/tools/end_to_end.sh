#!/usr/bin/env bash
# A real distribution on this machine, with the tools directory of a build
# as the first argument: a gateway (fanout2-gateway) serves a few segments
# on a Unix socket and writes their table of contents with their checksums,
# an endpoint method (fanout2-recv) receives them by that table into an
# endpoint depot, verifying every checksum, the gateway drops the
# connection once midway and the rerun resumes from the checkpoint
# (checksums compared again: nothing lost or sent twice), a second receive is served from the depot (the gateway
# sends nothing), a result is uploaded and stored by the gateway, and the
# depot is listed. Everything happens in a temporary directory, removed at
# the end with the semaphores of its lock files (kept with KEEP=1).
set -euo pipefail
tools=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/fanout2-e2e-XXXXXX")
gw_pid=
cleanup() {
  if [ -n "$gw_pid" ] && kill -0 "$gw_pid" 2>/dev/null; then kill "$gw_pid"; wait "$gw_pid" || true; fi
  sets=$(cd "$work" && "$tools/fanout2-depot" remove-locks | grep -c "removed the semaphore set") || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else
    rm -rf "$work"
    echo "removed $work and the ${sets:-0} semaphore sets of its lock files"
  fi
}
trap cleanup EXIT
cd "$work"
mkdir dist uploads endpoint endpoint/depot
export UKO_DATDIR="$work/endpoint" UKO_LOG_FILE="$work/endpoint.log" UKO_LOG_LEVEL="${UKO_LOG_LEVEL:-1}"
echo "depot_dir=$work/endpoint/depot" > endpoint/uko.cfg

# Waits (at most 20 s) until the file $1 exists.
await() {
  local n=0
  until [ -e "$1" ]; do
    n=$((n + 1)); [ $n -le 400 ] || { echo "timed out waiting for $1" >&2; exit 1; }
    sleep 0.05
  done
}
# Starts the gateway with the given options; it is ready when it says so.
start_gateway() {
  rm -f gw.ready
  "$tools/fanout2-gateway" --listen "$work/gw.sock" --dir dist --uploads uploads \
    --save-toc D1.itc --ready-file gw.ready "$@" 2>>gateway.log &
  gw_pid=$!
  await gw.ready
  export UKO_GATEWAY="$work/gw.sock"
  echo "gateway started (pid $gw_pid${*:+, $*}): $(tail -n 1 gateway.log | sed 's/^[0-9:]* fanout2-gateway: //')"
}
stop_gateway() {
  kill "$gw_pid"; wait "$gw_pid"; gw_pid=
  echo "gateway stopped: $(tail -n 1 gateway.log | sed 's/^[0-9:]* fanout2-gateway: //')"
}
# Checksums of the depot's copies of the segments, read back through the
# depot command.
depot_sums() {
  for f in dist/*; do
    id=$(basename "$f")
    "$tools/fanout2-depot" -d endpoint/depot get "$id" 1 copy >/dev/null
    echo "$(sha256sum < copy | cut -d' ' -f1) $id"
    rm -f copy
  done
}

echo "== a distribution of 4 segments"
head -c $((6 * 1024 * 1024 + 123)) /dev/urandom > dist/image.bin
head -c $((3 * 1024 * 1024)) /dev/urandom > dist/patch.bin
head -c 4000 /dev/urandom > dist/readme.txt
: > dist/empty.flag
ls -l dist | awk 'NR > 1 { print "  " $5, $9 }'
for f in dist/*; do echo "$(sha256sum < "$f" | cut -d' ' -f1) $(basename "$f")"; done | sort -k2 > source.sums

echo "== received; the gateway drops the connection after 4 MiB"
start_gateway --drop-after 4m --fault-sessions 1
status=0
"$tools/fanout2-recv" D1 --toc D1.itc --depot endpoint/depot 2>&1 || status=$?
echo "fanout2-recv exit status $status (1: failed)"
[ $status -eq 1 ]
"$tools/fanout2-depot" -d endpoint/depot list
kept=$("$tools/fanout2-depot" -d endpoint/depot list 'image.bin^1' -l | sed -n 's/^Bytes received:[[:space:]]*\([0-9]*\).*/\1/p')
echo "image.bin is pending with its checkpoint: $kept octets in its data file"

echo "== resumed from the checkpoint"
"$tools/fanout2-recv" D1 --toc D1.itc --depot endpoint/depot
depot_sums | sort -k2 > depot.sums
if cmp -s source.sums depot.sums; then echo "read back: every segment equals its source (sha256sum)"; else
  echo "checksums differ"; diff source.sums depot.sums; exit 1; fi
grep -E "dropped|sent segment" gateway.log | sed 's/^[0-9:]* /  /'
sent=$(sed -n -e 's/.*dropped the connection after \([0-9]*\) data octets.*/\1/p' \
  -e 's/.*(\([0-9]*\) data octets sent in this session).*/\1/p' gateway.log | awk '{ n += $1 } END { print n }')
total=$(cat dist/* | wc -c)
echo "the gateway sent $sent data octets in both sessions, the distribution holds $total"
[ "$sent" -eq "$total" ]

echo "== received again: served from the depot, with a result upload"
head -c 20000 /dev/urandom > result.dat
before=$(grep -c "sent segment" gateway.log)
"$tools/fanout2-recv" D1 --toc D1.itc --depot endpoint/depot --upload result.dat
[ "$(grep -c "sent segment" gateway.log)" = "$before" ] && echo "the gateway sent no segment"
stop_gateway
stored=$(ls uploads)
cmp result.dat "uploads/$stored" && echo "the gateway stored the upload as $stored, byte for byte"

echo "== the endpoint depot"
"$tools/fanout2-depot" -d endpoint/depot list
echo "== done"
