# The one entry point: deps, build, test, bench (and fuzz, which needs clang).
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR = build/$(PRESET)
# ThreadSanitizer's memory layout allows at most 28 bits of mmap randomisation; on a kernel that
# randomises more, its programs (the test listing run by the build too) run without ASLR.
ifeq ($(PRESET),tsan)
RUN := $(shell [ "$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -le 28 ] || echo setarch $$(uname -m) -R)
endif

.PHONY: deps configure build test bench demo fuzz clean

deps:
	@Tools/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@$(RUN) cmake --build $(BUILD_DIR) -j $(JOBS)

# The suites run under dev (ASan, UBSan), then again under tsan (ThreadSanitizer): the two
# sanitizers cannot share a build. `make test PRESET=tsan` runs the second alone.
test: build
	@$(RUN) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
ifeq ($(PRESET),dev)
	@$(MAKE) --no-print-directory test PRESET=tsan
endif

# The suite's main job end to end on the test peer (Tools/Demo/QNDemo.cpp): SRC=DIR backs up DIR
# instead of the sample tree.
demo:
	@$(MAKE) --no-print-directory build PRESET=release
	@build/release/bin/QNDemo $(SRC)

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build/release/bin/Bench*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@echo "fuzz targets are in build/fuzz/bin (run them with -max_total_time=N)"

clean:
	@rm -rf build
