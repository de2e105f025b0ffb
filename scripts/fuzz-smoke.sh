#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-20}
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARVO_BUILD_TESTS=OFF \
  -DZARVO_BUILD_FUZZ=ON >/dev/null
targets=()
for source in fuzz/*.cpp; do targets+=("fuzz_$(basename "$source" .cpp)"); done
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}" >build/fuzz-build.log 2>&1 || {
  tail -n 40 build/fuzz-build.log; exit 1; }
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz smoke: $name (${SECONDS_EACH}s)"
  "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=0 -artifact_prefix=build/fuzz/ "$corpus" >build/fuzz/"$name".log 2>&1 || {
    tail -n 40 build/fuzz/"$name".log; exit 1; }
done
