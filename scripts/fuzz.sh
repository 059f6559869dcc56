#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (the fuzz preset: clang, into build/fuzz) and runs each for SECONDS,
# starting from its seed corpus in fuzz/corpus/TARGET/. New inputs go to build/fuzz/corpus,
# never into the tree. A failed property or crash is reported with the failing input kept in
# build/fuzz/artifacts/; the script then ends with status 1.
#   scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/quiet.sh

usage() { echo "usage: $0 SECONDS [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]] || usage
seconds=$1
shift
targets=()
for a in "$@"; do
  case "$a" in
    -*) usage ;;
    *) targets+=("$a") ;;
  esac
done

scripts/setup.sh --fuzz >/dev/null
build=build/fuzz  # the fuzz preset's folder
quiet cmake --preset fuzz
quiet cmake --build --preset fuzz -j"$(nproc)"

if [ "${#targets[@]}" = 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t" artifacts="$build/artifacts"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$t"
  log="$build/$t.log"
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts/$t-" \
       "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "fuzz: $t: $(grep '^Done ' "$log" | tail -n 1 || true)"
  else
    status=1
    echo "fuzz: $t FAILED; its output ($log):" >&2
    grep -v '^#[0-9]' "$log" | tail -n 40 >&2
  fi
done
exit "$status"
