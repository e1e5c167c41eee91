# The one entry point: deps, build, test, bench (and fuzz, which needs clang).
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD_DIR = build/$(PRESET)

.PHONY: deps configure build test bench fuzz clean

deps:
	@Tools/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build/release/bin/Bench*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@echo "fuzz targets are in build/fuzz/bin (run them with -max_total_time=N)"

clean:
	@rm -rf build
