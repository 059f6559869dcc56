#!/usr/bin/env bash
# Builds all three presets and runs every test: native unit tests with sanitizers, then the
# Windows tests under Wine (64-bit twin natively, shipped 32-bit program through qemu) inside
# a private network sandbox, and each fuzz target for a few seconds. Installs whatever is
# missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh --x86 --fuzz

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

run_tests() {  # run_tests PRESET [sandbox]
  local preset=$1 wrap=()
  [ "${2:-}" = sandbox ] && wrap=(scripts/sandbox.sh)
  echo "== tests: $preset"
  if ! "${wrap[@]}" ctest --preset "$preset" -j1 2>&1 | tee -a "$log"; then status=1; fi
}

for preset in native windows-x64 windows-x86; do
  echo "== build: $preset"
  # Warnings fail the build here (the option sticks in the build folder's cache).
  cmake --preset "$preset" -DVELMORA_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
done

run_tests native
echo "== fuzz: each target for 5 seconds"
scripts/fuzz.sh 5 || status=1
run_tests windows-x64 sandbox
run_tests windows-x86 sandbox

# One closing line over all three runs.
passed=0 failed=0
while read -r total fails; do
  passed=$((passed + total - fails))
  failed=$((failed + fails))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$log")
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] || status=1
exit "$status"
