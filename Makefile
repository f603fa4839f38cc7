# Front door: `make demo` runs the main job, `make test` runs every test CI runs,
# `make soak` runs the hour-long soak.
# Both install missing Debian packages first (scripts/install-deps.sh).
CORES := $(shell nproc 2>/dev/null || echo 2)
JOBS ?= $(shell if [ $(CORES) -gt 8 ]; then echo 8; else echo $(CORES); fi)

.PHONY: demo test deps build soak

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	build/default/bin/mv_abi_host

test: deps
	MARVANE_JOBS=$(JOBS) scripts/run-tests.sh

# An hour of 250 ports under random operations and faults (scripts/soak.sh).
soak: deps
	MARVANE_JOBS=$(JOBS) scripts/soak.sh
