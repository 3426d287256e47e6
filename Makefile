# Thin wrapper around CMake. `make` builds build/drav, `make test` runs every test
# (plain, then under AddressSanitizer + UndefinedBehaviorSanitizer), `make demo`
# runs drav on a generated sample system.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all build test test-plain test-asan demo bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-asan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDRAV_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	cmake --build $(BUILD) --target drav_sample
	sh demo/run.sh $(BUILD)/drav

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
