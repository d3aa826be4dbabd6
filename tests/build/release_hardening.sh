#!/usr/bin/env bash
# The release build is hardened: configures the release preset into a
# scratch directory, checks every compile and link command of the real
# `quorvance` target for the hardening flags (a ninja dry run, nothing is
# compiled), then builds a one-file probe with the same flags and reads their
# effect off the ELF file. Also checks that the release build asks for no
# test-only package. Usage: release_hardening.sh <source dir> <scratch dir>
set -euo pipefail
src=$1
out=$2
fail() { echo "release_hardening: $*" >&2; exit 1; }

cmake -S "$src" --preset release -B "$out" >/dev/null

# The release configuration looks for no test framework.
grep -q '^QV_TESTS:BOOL=OFF$' "$out/CMakeCache.txt" || fail "release preset builds the tests"
if grep -Eq '^(GTest|benchmark)_DIR:' "$out/CMakeCache.txt"; then
  fail "release configuration looked up a test framework"
fi

cmds=$(ninja -C "$out" -t commands quorvance)
compiles=$(grep -E ' -c [^ ]+\.(cc|c)$' <<<"$cmds" | grep -v -- '-target bpf' || true)
[ -n "$compiles" ] || fail "no compile commands for quorvance"
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
  missing=$(grep -cv -- " $flag " <<<"$compiles" || true)
  [ "$missing" = 0 ] || fail "$missing compile commands of quorvance lack $flag"
done
link=$(grep -E -- '-o quorvance( |$)' <<<"$cmds" || true)
[ -n "$link" ] || fail "no link command for quorvance"
grep -q -- '-Wl,-z,relro,-z,now' <<<"$link" || fail "quorvance is linked without -z relro -z now"

cmake --build "$out" --target qv_hardening_probe >/dev/null
probe="$out/qv_hardening_probe"
readelf -W -d "$probe" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "probe not linked with -z now"
readelf -W -l "$probe" | grep -q 'GNU_RELRO' || fail "probe has no RELRO segment"
syms=$(readelf -W --dyn-syms "$probe")
grep -q '__stack_chk_fail' <<<"$syms" || fail "probe has no stack protector"
grep -q '__read_chk' <<<"$syms" || fail "probe's read is not fortified"
if [ "$(uname -m)" = x86_64 ]; then
  # The linker keeps a CET marking only when every input has it, and the C
  # runtime start files of the distribution may not: read it off our object.
  obj=$(find "$out/CMakeFiles/qv_hardening_probe.dir" -name '*.o' | head -n 1)
  readelf -W -n "$obj" | grep -q 'x86 feature: IBT, SHSTK' ||
    fail "probe is compiled without the IBT and SHSTK control-flow markings"
fi
echo "release_hardening: ok"
