# Steps of a script, one line each: the step's name, and its time once it
# has ended. What a step prints goes to a log file instead; when a step
# fails, the script shows what the log says about it (the output of the
# tests that failed, if it ran the tests, and the log's last lines) and
# stops with the step's status.
# Sourced by scripts/check and scripts/run-distribution:
#   steps_log FILE           starts FILE (and its directory) afresh
#   step NAME COMMAND...     runs COMMAND as the step NAME
# STEP_SUMMARY=REGEX step ... adds the step's last log line matching REGEX
# to its line. FANOUT2_LOG_TAIL sets how many last lines a failure shows
# (default 40).

steps_file=

steps_log() {
  steps_file=$1
  mkdir -p "$(dirname "$steps_file")"
  : >"$steps_file"
}

step() {
  local name=$1 start=$SECONDS status=0 first
  shift
  first=$(($(wc -l <"$steps_file") + 1))
  printf '%-12s' "$name"
  echo "==== $name: $*" >>"$steps_file"
  "$@" >>"$steps_file" 2>&1 </dev/null || status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    local summary=
    [ -z "${STEP_SUMMARY:-}" ] ||
      summary=$(tail -n "+$first" "$steps_file" | grep -E -- "$STEP_SUMMARY" | tail -n 1) || true
    printf '%4d s%s\n' "$took" "${summary:+  ($summary)}"
    return 0
  fi
  printf ' failed after %d s (status %d); the whole output is in %s\n' "$took" "$status" "$steps_file"
  # Each failed test of a CTest run: its result line and its output, which
  # CTest prints in one piece (up to the next test's line). Otherwise the
  # first lines that report an error (a compiler's, make's, CMake's), which
  # a parallel build may have printed long before its last lines.
  local output shown
  output=$(tail -n "+$first" "$steps_file")
  shown=$(awk '
    /^ *[0-9]+\/[0-9]+ Test +#/ { show = ($0 !~ / Passed +[0-9.]+ sec$/) }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { show = 0 }
    show { print; if (++shown >= 400) exit }' <<<"$output")
  [ -n "$shown" ] || shown=$(grep -E -m 30 '(^|[^A-Za-z_])(error|Error|ERROR)[: ]' <<<"$output") || true
  [ -z "$shown" ] || sed 's/^/  | /' <<<"$shown"
  echo "  the last lines of the log:"
  tail -n "${FANOUT2_LOG_TAIL:-40}" <<<"$output" | sed 's/^/  | /'
  exit "$status"
}
