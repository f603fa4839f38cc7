# Front door: `make demo` runs the main job, `make test` runs every test CI runs.
# Both install missing Debian packages first (scripts/install-deps.sh).
CORES := $(shell nproc 2>/dev/null || echo 2)
JOBS ?= $(shell if [ $(CORES) -gt 8 ]; then echo 8; else echo $(CORES); fi)

.PHONY: demo test deps build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

demo: build
	scripts/demo.sh build/default/bin

test: deps
	MARVANE_JOBS=$(JOBS) scripts/run-tests.sh
