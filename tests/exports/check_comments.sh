#!/usr/bin/env bash
# Checks that every exported declaration of the public C headers has a
# comment of its own: ending on the line above it, or on one of its own
# lines. A declaration made by a macro is documented above the macro.
# Usage: check_comments.sh include-dir...
set -euo pipefail
status=0
for dir in "$@"; do
  for header in "$dir"/fanout2/*.h "$dir"/uko/*.h; do
    [ -f "$header" ] || continue
    case $header in *_export.h) continue ;; esac
    awk -v file="$header" '
      { line[NR] = $0 }
      END {
        bad = 0
        for (i = 1; i <= NR; i++) {
          if (line[i] !~ /(FANOUT2|UKO)_API/ || line[i] ~ /^[ \t]*#[ \t]*define/) continue
          if (line[i] ~ /FANOUT2_DECLARE_KEY_/ || (i > 1 && line[i - 1] ~ /\\[ \t]*$/)) continue
          documented = 0
          for (k = i; k <= NR; k++) {
            if (line[k] ~ /\/\*|\/\//) documented = 1
            if (line[k] ~ /;/) break
          }
          above = i > 1 ? line[i - 1] : ""
          sub(/[ \t]+$/, "", above)
          if (!documented && above !~ /\*\/$/ && above !~ /^[ \t]*\/\//) {
            print file ":" i ": no comment: " line[i]
            bad = 1
          }
        }
        exit bad
      }' "$header" || status=1
  done
done
[ $status -ne 0 ] || echo "every exported declaration has a comment"
exit $status
