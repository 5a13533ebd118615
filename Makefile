BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
# Only apt-get needs root: under sudo, everything else runs as the calling user, so that no
# root-owned file is left in the tree.
AS_USER := $(CURDIR)/scripts/as-user

.PHONY: all deps node-deps configure build run test bench clean

all: build

deps:
	@scripts/deps

# The npm packages serve only the interop tests, which are skipped without them.
node-deps:
	@$(AS_USER) scripts/node-deps || \
	  echo "make: going on without the npm packages; the interop tests will be skipped" >&2

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  $(AS_USER) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null; fi

build: configure
	@$(AS_USER) cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(AS_USER) $(BUILD)/bin/oru $(ARGS)

test: build node-deps
	@$(AS_USER) scripts/check-deps
	@$(AS_USER) ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $(AS_USER) $$b --benchmark_min_time=0.5; done

clean:
	@rm -rf $(BUILD)
