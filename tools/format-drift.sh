#!/usr/bin/env bash
# Lists the C++ files whose layout differs from .clang-format, with the number
# of differing lines. It changes nothing and always succeeds: a report, not a
# gate. Usage: tools/format-drift.sh [-v] [paths...]   (-v also prints diffs)
set -euo pipefail
cd "$(dirname "$0")/.."

verbose=0
if [[ "${1:-}" == "-v" ]]; then verbose=1; shift; fi

formatter=""
for candidate in clang-format-16 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then formatter=$candidate; break; fi
done
if [[ -z "$formatter" ]]; then
  echo "format-drift: no clang-format found (Debian: apt-get install clang-format-16); nothing checked"
  exit 0
fi

mapfile -t files < <(git ls-files -- "${@:-.}" | grep -E '\.(cpp|h)$' || true)
drifted=0
for file in "${files[@]}"; do
  lines=$("$formatter" --style=file "$file" | diff "$file" - | grep -c '^[<>]' || true)
  if [[ "$lines" -gt 0 ]]; then
    drifted=$((drifted + 1))
    printf '%6d  %s\n' "$lines" "$file"
    if [[ $verbose -eq 1 ]]; then "$formatter" --style=file "$file" | diff -u "$file" - || true; fi
  fi
done
echo "format-drift ($formatter): ${drifted} of ${#files[@]} files differ from .clang-format"
exit 0
