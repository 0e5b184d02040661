#!/usr/bin/env bash
# Checks the dynamic symbols of both libraries: the runtime's and the
# library's interface names are exported from the library they belong to,
# each is declared in that library's public headers (checked by compiling a
# use of every exported name), and no other symbol
# leaks out. C++ names allowed: uko::Exception and uko::Frame
# (uko/exception.hpp) from libuko, the platform layer's test seams
# (fanout2::pal::, docs/platform.md) from libfanout2.
# Usage: check_exports.sh libuko.so libfanout2.so include-dir generated-include-dir
set -euo pipefail
uko_lib=$1
fanout2_lib=$2
include_dir=$3
generated_include_dir=$4
status=0

# The C names each library must export, one per line (the interface of
# both libraries; a name is removed from the interface only on purpose).
names_dir=$(cd "$(dirname "$0")" && pwd)
required_uko=$(cat "$names_dir/libuko.names")
required_fanout2=$(cat "$names_dir/libfanout2.names")

# declared <umbrella header> <names...>: every name is declared by the public
# headers, checked by a compiler (declarations may come from macros).
declared() {
    local umbrella=$1
    shift
    local unit
    unit=$(mktemp --suffix=.c)
    {
        echo "#include <$umbrella>"
        echo "void exports_declared(void);"
        echo "void exports_declared(void) {"
        for name in "$@"; do echo "    (void)&$name;"; done
        echo "}"
    } >"$unit"
    if ! LC_ALL=C cc -std=c11 -fsyntax-only -I "$include_dir" -I "$generated_include_dir" "$unit" 2>"$unit.err"; then
        grep -o "'[A-Za-z_0-9]*' undeclared" "$unit.err" | sed "s/^/$(basename "$umbrella"): /" || cat "$unit.err"
        status=1
    fi
    rm -f "$unit" "$unit.err"
}

# check <library> <header folder> <allowed C++ pattern> <required names>
check() {
    local lib=$1 headers=$2 allowed=$3 required=$4
    local symbols
    symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
    local name
    local c_names=()
    for name in $required; do
        grep -qx -- "$name" <<<"$symbols" || { echo "$lib: $name is not exported"; status=1; }
    done
    while read -r name; do
        [ -n "$name" ] || continue
        # AddressSanitizer's markers of exported globals
        [[ $name == __odr_asan.* ]] && continue
        if [[ $name == _Z* ]]; then
            local plain
            plain=$(c++filt -- "$name")
            grep -Eq -- "$allowed" <<<"$plain" || { echo "$lib: C++ symbol exported: $plain"; status=1; }
        else
            c_names+=("$name")
        fi
    done <<<"$symbols"
    declared "$headers" "${c_names[@]}"
}

check "$uko_lib" uko/uko.h '^(((typeinfo|typeinfo name|vtable) for )?uko::(Exception|Frame)\b|uko::seam::)' "$required_uko"
check "$fanout2_lib" fanout2/fanout2.h '^fanout2::pal::' "$required_fanout2"
[ $status -eq 0 ] && echo "exports check passed"
exit $status
