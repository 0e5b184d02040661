# The C and C++ files of the tree that git tracks, NUL-separated: what
# scripts/format rewrites and scripts/lint checks the layout of.
# Sourced by scripts/format and scripts/lint.
tracked_sources() {
  git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
}

# Warns when clang-format is not the version the layout was fixed with:
# another version may lay out some lines differently.
clang_format_version_note() {
  local version
  version=$(clang-format --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
  [ "$version" = 14 ] ||
    echo "$1: clang-format ${version:-of unknown version} found; the layout is that of clang-format 14," \
      "so other versions may ask for changes of their own" >&2
}
