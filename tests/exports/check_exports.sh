#!/usr/bin/env bash
# Checks the dynamic symbols of both libraries: the runtime's and the
# library's interface names are exported from the library they belong to,
# each is declared in that library's public headers, and no other symbol
# leaks out. C++ names allowed: uko::Exception and uko::Frame
# (uko/exception.hpp) from libuko, the platform layer's test seams
# (fanout2::pal::, docs/platform.md) from libfanout2.
# Usage: check_exports.sh libuko.so libfanout2.so include-dir
set -euo pipefail
uko_lib=$1
fanout2_lib=$2
include_dir=$3
status=0

required_uko="mg_malloc mg_calloc mg_realloc mg_free mg_strdup vaThrow eh_throw
ex_delegate ex_undelegate uko_try uko_exception_free uko_exception_render
ev_to_exception vaRaiseException adr_init_encode_buffer adr_init_decode_buffer
adr_free_buf marshal_item adr_start_struct adr_end_struct adr_v_string adr_v_long
adr_v_any adr_v_Object adr_v_dummy adr_v_QRV_Types_XOpenMessage adr_v_tc_sequence
TC_string TC_any TC_Object TC_short TC_long TC_ulong TC_boolean TC_octet
TC_QRV_Types_OctetList TC_QRV_Types_StringList TC_QRV_Types_XOpenMessage
TC__sequence_any_MsgContext stypes_type_repository type_repository_null
_any_bound_zero adr_type_init _generic_copy _t_generic_copy _generic_equal
_t_generic_equal generic_create qrv_free_generic TypeCode_equal seq_add seq_remove
seq_free_buffer LogQ LogMsg nls_mbsbtype CorrectPath sva_get_work_dir
sva_get_config_filespec sva_get_config_from_file gux_getenv gux_tmpdir"
required_fanout2="Fanout2Catalog vaMThrow vaMThrowChild make_msg_ent vAddMsg
msg_to_ExErrorDerived vMakeExErrorDerived int64_length_new int64_length_new2
int64_length_clone int64_length_equal int64_length_add int64_length_to_string
int64_length_delete time_to_string seq_init seq_free seq_replace
uko_generic_equal match"

# check <library> <header folder> <allowed C++ pattern> <required names>
check() {
    local lib=$1 headers=$2 allowed=$3 required=$4
    local symbols
    symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
    local name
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
        elif ! grep -rqw -- "$name" "$include_dir/$headers"; then
            echo "$lib: $name is exported but declared in no header of $headers/"
            status=1
        fi
    done <<<"$symbols"
}

check "$uko_lib" uko '^((typeinfo|typeinfo name|vtable) for )?uko::(Exception|Frame)\b' "$required_uko"
check "$fanout2_lib" fanout2 '^fanout2::pal::' "$required_fanout2"
[ $status -eq 0 ] && echo "exports check passed"
exit $status
