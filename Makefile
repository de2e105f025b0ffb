# make run    - install dependencies, build Release, start Zarvo
# make check  - install dependencies, build with ASan+UBSan, run every test
# make smoke  - build what `make run` builds and drive it headless once
# make bench  - build and run the benchmarks
# make fuzz   - build the fuzz targets and run each a while (FUZZ_SECONDS, 4 by default)
JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Debug, sanitizer, release and fuzz builds of the whole tree do not fit the default 5 GB.
export CCACHE_MAXSIZE ?= 20G
# Paths under the checkout are hashed relative to it, so another clone hits too.
export CCACHE_BASEDIR := $(CURDIR)
# Debug builds would otherwise hash the build folder's absolute path and miss in every other clone.
export CCACHE_NOHASHDIR := 1

.PHONY: run release smoke check bench fuzz deps

deps:
	@scripts/install-deps.sh

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target zarvo

run: release
	build/release/src/lib/zarvo

# The program users run, not the test build: its sandbox, its renderer and one
# agent run with a tool call, through the headless bridge.
# Each script in scripts/smoke.d drives one more path against its real peer.
smoke: release
	scripts/release-smoke.py build/release/src/lib/zarvo
	@for s in scripts/smoke.d/*.py; do [ -e "$$s" ] || continue; echo "== $$s"; \
	  PYTHONPATH=scripts python3 "$$s" build/release/src/lib/zarvo || exit 1; done

# Line tables are all a sanitizer's report needs: the Debug type's own -g is cleared, else it wins over -g1,
# and executables keep their debug sections compressed (a tree of ~100 test programs was 16 GB).
check: deps
	cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARVO_SANITIZE=ON -DCMAKE_CXX_FLAGS="-O1 -g1" \
	  -DCMAKE_CXX_FLAGS_DEBUG="" -DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib -no-pie"
	cmake --build build/check -j $(JOBS)
	cd build/check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300
	@scripts/fuzz-smoke.sh

fuzz: deps
	@scripts/fuzz-smoke.sh

bench:
	@scripts/install-deps.sh --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVO_BUILD_TESTS=OFF -DZARVO_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/zarvo_bench_*; do $$b; done
