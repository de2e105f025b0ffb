#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-4}
# Long enough for a line nested past the JSON reader's limit.
MAX_LEN=${FUZZ_MAX_LEN:-300000}
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARVO_BUILD_TESTS=OFF \
  -DZARVO_BUILD_FUZZ=ON >/dev/null
targets=()
for source in fuzz/*.cpp; do targets+=("fuzz_$(basename "$source" .cpp)"); done
cmake --build build/fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}" >build/fuzz-build.log 2>&1 || {
  tail -n 40 build/fuzz-build.log; exit 1; }
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
  # Deeply nested seeds, made here rather than kept as 200 KB files.
  case "$name" in
    fuzz_bridge_line | fuzz_page_message | fuzz_record)
      python3 - "$corpus" "$name" <<'PY'
import sys
corpus, name = sys.argv[1], sys.argv[2]
deep = "[" * 100000 + "]" * 100000
shapes = {
    "fuzz_bridge_line": ['{"id":1,"cmd":"count_tokens","args":{"text":%s}}', '{"cmd":"x","id":%s}'],
    "fuzz_page_message": ['{"kind":"invoke","id":1,"cmd":"c","args":{"a":%s}}', '{"kind":"emit","event":"e","payload":%s}'],
    "fuzz_record": ['{"name":"n","extra":%s}'],
}
for i, shape in enumerate(shapes[name]):
    with open(f"{corpus}/deep-{i}.json", "w") as f:
        f.write(shape % deep)
PY
      ;;
  esac
  echo "fuzz smoke: $name (${SECONDS_EACH}s)"
  "$target" -max_total_time="$SECONDS_EACH" -max_len="$MAX_LEN" -print_final_stats=0 -artifact_prefix=build/fuzz/ "$corpus" >build/fuzz/"$name".log 2>&1 || {
    tail -n 40 build/fuzz/"$name".log; exit 1; }
done
