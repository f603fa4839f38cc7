# Front door: `make demo` runs the main job, `make test` runs every test CI runs,
# `make soak` runs the hour-long soak.
# Both install missing Debian packages first (scripts/install-deps.sh).
# `make bench` runs every benchmark on the test network and writes
# docs/performance.md (needs root; installs its own tools).
# `make format` formats the C and C++ sources with .clang-format.
CORES := $(shell nproc 2>/dev/null || echo 2)
JOBS ?= $(shell if [ $(CORES) -gt 8 ]; then echo 8; else echo $(CORES); fi)

.PHONY: demo demo-windows test deps deps-demo deps-windows build build-windows bench soak format format-check

deps:
	@scripts/install-deps.sh

# Only what the Linux demo builds and runs with; the rest comes with `make test`.
deps-demo:
	@scripts/install-deps.sh demo

deps-windows:
	@scripts/install-deps.sh windows

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-windows: build
	cmake --preset mingw
	cmake --build --preset mingw -j $(JOBS)

# A simulated printer, a sample job printed through portctl, and the
# printer's hash of what arrived against the job's.
demo: deps-demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	MARVANE_DEMO_BIN=build/demo/bin scripts/demo.sh

demo-windows: deps-windows
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	cmake --preset mingw
	cmake --build --preset mingw -j $(JOBS)
	MARVANE_DEMO_BIN=build/demo/bin scripts/demo.sh --windows

test: deps
	MARVANE_JOBS=$(JOBS) scripts/run-tests.sh

bench: deps
	MARVANE_JOBS=$(JOBS) scripts/bench.sh

# An hour of 250 ports under random operations and faults (scripts/soak.sh).
soak: deps
	MARVANE_JOBS=$(JOBS) scripts/soak.sh

# Formats the tracked C and C++ files with .clang-format (scripts/format.sh);
# format-check only lists the files that would change.
format:
	@scripts/format.sh

format-check:
	@scripts/format.sh --check
