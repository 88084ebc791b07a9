#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the tree's .clang-format.
#   bash scripts/format.sh           rewrites every file that is not formatted
#   bash scripts/format.sh --check   changes nothing; lists the files that are
#                                    not formatted and fails when there are any
# The files are the C++ sources git knows under src, tools, lib, tests, bench
# and fuzz (the C interface and the C example keep their own C style).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") check=0 ;;
  --check) check=1 ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac
bash scripts/install-deps.sh --format
mapfile -t files < <(git ls-files -- src tools lib tests bench fuzz | grep -E '\.(h|cpp)$')
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if [ "${#unformatted[@]}" -eq 0 ]; then
  echo "All ${#files[@]} C++ files are formatted."
  exit 0
fi
if [ "$check" = 1 ]; then
  printf 'Not formatted (bash scripts/format.sh rewrites them):\n' >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
clang-format --style=file -i "${unformatted[@]}"
printf 'Formatted %d file(s):\n' "${#unformatted[@]}"
printf '  %s\n' "${unformatted[@]}"
