#!/usr/bin/env bash
# Installs the build into a prefix under a temporary directory (and moves
# the installed tree once, so that nothing may depend on where it was
# installed), then:
# - builds consumers in C and C++ through find_package(Fanout2), setting no
#   language standard, and through pkg-config, and runs them: the package,
#   the headers and the running library have one version, and the SONAME
#   its major part;
# - checks that the C++ interface below C++20 stops with one error;
# - runs the installed tools, with no library path set, through the main
#   job's first part (tests/tools/end_to_end.sh), and finds their manual
#   pages;
# - builds the C++ examples (examples/) against the package and runs them
#   against the installed gateway.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fanout2-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
cxx=${CXX:-c++}
cflags=${CONSUMER_CFLAGS:-}
ldflags=${CONSUMER_LDFLAGS:-}

cmake --install "$build_dir" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
pcdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1)
libdir=$(dirname "$pcdir")
export PKG_CONFIG_PATH=$pcdir
version=$(pkg-config --modversion fanout2)

# expect WHAT EXPECTED ACTUAL
expect() {
  [ "$2" = "$3" ] || { echo "$1: expected '$2', got '$3'" >&2; exit 1; }
}

soname=$(readelf -d "$libdir/libfanout2.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
expect "SONAME" "libfanout2.so.${version%%.*}" "$soname"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/consumer" >/dev/null
expect "C consumer (find_package)" "$version" "$("$work/consumer/consumer")"
expect "C++ consumer (find_package)" "$version" "$("$work/consumer/consumer-cxx")"

read -r -a pc_flags <<<"$(pkg-config --cflags --libs fanout2)"
read -r -a pc_cxxflags <<<"$(pkg-config --variable=cxxflags fanout2)"
cc $cflags "$here/consumer/consumer.c" "${pc_flags[@]}" $ldflags -o "$work/consumer-pc"
"$cxx" "${pc_cxxflags[@]}" $cflags "$here/consumer/consumer.cpp" "${pc_flags[@]}" $ldflags -o "$work/consumer-cxx-pc"
expect "C consumer (pkg-config)" "$version" "$(LD_LIBRARY_PATH=$libdir "$work/consumer-pc")"
expect "C++ consumer (pkg-config)" "$version" "$(LD_LIBRARY_PATH=$libdir "$work/consumer-cxx-pc")"

# Below C++20 the header gives one error, which says what to do.
echo '#include <fanout2/fanout2.hpp>' >"$work/cxx17.cpp"
if LC_ALL=C "$cxx" -std=c++17 -fsyntax-only $(pkg-config --cflags fanout2) "$work/cxx17.cpp" 2>"$work/cxx17.err"; then
  echo "fanout2.hpp compiled below C++20" >&2; exit 1
fi
if [ "$(grep -c 'error:' "$work/cxx17.err")" != 1 ] || ! grep -q 'needs C++20' "$work/cxx17.err"; then
  echo "fanout2.hpp below C++20 should stop with one error; the compiler said:" >&2
  cat "$work/cxx17.err" >&2; exit 1
fi

# get<T> of a type that is no property kind stops with the message that
# names the types that are.
printf '#include <fanout2/fanout2.hpp>\nint main() { return static_cast<int>(fanout2::PropertyList().get<int64_t>("n")); }\n' \
  >"$work/kind.cpp"
if LC_ALL=C "$cxx" "${pc_cxxflags[@]}" -fsyntax-only $(pkg-config --cflags fanout2) "$work/kind.cpp" 2>"$work/kind.err"; then
  echo "get<int64_t> compiled" >&2; exit 1
fi
if ! grep -q 'get<T>: T is one of int32_t (long)' "$work/kind.err"; then
  echo "get<int64_t> should name the types get<T> reads; the compiler said:" >&2
  cat "$work/kind.err" >&2; exit 1
fi

# The installed tools start on their own, with their manual pages beside
# them, and do the main job's first part.
for tool in fanout2-gateway fanout2-recv fanout2-depot; do
  "$prefix/bin/$tool" -h >/dev/null
  [ -f "$prefix/share/man/man1/$tool.1" ] || { echo "no manual page for $tool in $prefix/share/man/man1" >&2; exit 1; }
done
if ! "$here/../tools/end_to_end.sh" "$prefix/bin" >"$work/end_to_end.out" 2>&1; then
  cat "$work/end_to_end.out" >&2
  echo "the installed tools failed the distribution" >&2; exit 1
fi

# The C++ examples, built on their own against the installed package and
# run on real files against the installed gateway.
cmake -S "$here/../../examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/examples" >/dev/null
"$here/run_examples.sh" "$work/examples" "$prefix/bin/fanout2-gateway"
echo "install check passed: version $version, tools and consumers run from $prefix"
