#!/usr/bin/env bash
# `make serve` installs only the build and serving lists: `scripts/setup
# --serve` takes no *-test.list package, the full set-up takes every list, and
# the serve target runs the serving set-up. Usage: setup_lists.sh <source dir>
set -euo pipefail
src=$1
fail() { echo "setup_lists: $*" >&2; exit 1; }
names() { cat "$@" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u; }

shopt -s nullglob
serve_files=()
test_files=()
for f in "$src"/scripts/packages.d/*.list; do
  if [[ "$f" == *-test.list ]]; then test_files+=("$f"); else serve_files+=("$f"); fi
done
((${#serve_files[@]} > 0 && ${#test_files[@]} > 0)) || fail "expected both serving and -test lists"

serve=$("$src"/scripts/setup --serve --list)
all=$("$src"/scripts/setup --list)
[ "$serve" = "$(names "${serve_files[@]}")" ] || fail "--serve does not install exactly the serving lists"
[ "$all" = "$(names "${serve_files[@]}" "${test_files[@]}")" ] || fail "the full set-up misses a list"

# Packages only the tests need stay out of a serving install.
test_only=$(comm -13 <(echo "$serve") <(names "${test_files[@]}"))
for p in libgtest-dev qemu-system-x86 clang-16 zbar-tools; do
  grep -qx "$p" <<<"$test_only" || fail "$p is not a test-only package"
done
while read -r p; do
  grep -qx "$p" <<<"$serve" && fail "serving install takes test package $p"
done <<<"$test_only"

plan=$(make -s -n -C "$src" serve)
grep -qx './scripts/setup --serve' <<<"$plan" || fail "make serve does not run the serving set-up"
full='^(\./scripts/phase [a-z-]+ )?\./scripts/setup$'
grep -qE "$full" <<<"$plan" && fail "make serve runs the full set-up"
plan=$(make -s -n -C "$src" test)
grep -qE "$full" <<<"$plan" || fail "make test does not run the full set-up"
echo "setup_lists: ok"
