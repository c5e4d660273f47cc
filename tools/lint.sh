#!/usr/bin/env bash
# lint.sh [BUILD_DIR]: checks our C and C++ sources.
#   clang-format  every source and header against .clang-format (a dry run: nothing is rewritten);
#   clang-tidy    every source in BUILD_DIR's compile_commands.json (default build/linux64, a Ninja
#                 preset exports it) with .clang-tidy, and our headers through them.
# Left out: build trees, third-party code, and generated files (first line "// Generated ...").
# Prints each finding and fails if there is any. JOBS sets the parallel runs (default: all cores).
# To reformat a file: clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/linux64}
jobs=${JOBS:-$(nproc)}

for tool in clang-format clang-tidy python3; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing; run tools/install-deps.sh" >&2; exit 2; }
done
[ -f "$build/compile_commands.json" ] ||
  { echo "lint: $build/compile_commands.json is missing; configure with a preset first (make build-linux64)" >&2; exit 2; }

# Our sources, as git knows them (a plain copy of the tree: every file outside build folders).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  listed=$(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
else
  listed=$(find . -path ./build -prune -o -path ./dist -prune -o -path ./out -prune -o \
    -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||')
fi
sources=()
while IFS= read -r f; do
  [ -n "$f" ] || continue
  case $f in build/* | */build/* | third_party/* | */third_party/* | external/* | */external/*) continue ;; esac
  head -n 1 "$f" | grep -q '^// Generated' && continue
  sources+=("$f")
done <<<"$listed"

failed=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "lint: clang-format on ${#sources[@]} files"
if ! printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 16 clang-format --style=file --dry-run -Werror \
    >"$out/format" 2>&1; then
  cat "$out/format"
  echo "lint: clang-format found lines to change (clang-format -i FILE applies them)"
  failed=1
fi

# The compile commands' sources that are ours, each once (the kit is compiled in two revisions).
mapfile -t units < <(python3 - "$build/compile_commands.json" "$root" "${sources[@]}" <<'EOF'
import json, os, sys
commands, root, ours = sys.argv[1], sys.argv[2], set(sys.argv[3:])
seen = set()
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry.get("directory", ""), entry["file"]))
    rel = os.path.relpath(path, root)
    if rel in ours and rel not in seen:
        seen.add(rel)
        print(rel)
EOF
)

echo "lint: clang-tidy on ${#units[@]} files"
# One clang-tidy per file; its findings are printed together once it ends. The compile commands are
# GCC's: a GCC-only warning option there (-Wno-maybe-uninitialized) is not clang's concern.
if ! printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -I{} sh -c \
    'clang-tidy -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" >"$3/tidy.$$" 2>&1; rc=$?
     grep -Ev "^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$" "$3/tidy.$$"; rm -f "$3/tidy.$$"
     exit $rc' sh "$build" {} "$out" >"$out/tidy"; then
  cat "$out/tidy"
  echo "lint: clang-tidy found problems"
  failed=1
fi

[ $failed -eq 0 ] && echo "lint: clean"
exit $failed
