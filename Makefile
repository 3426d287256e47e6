# Thin wrapper around CMake. `make` builds build/drav, `make test` builds and
# runs every test (plain, and under AddressSanitizer + UndefinedBehaviorSanitizer),
# `make demo` runs drav on a generated sample system. Only `make test` needs
# GoogleTest.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++

.PHONY: all build configure test test-plain test-asan demo fuzz install package clean

# Ninja, when installed, is the faster builder: it compiles the test sources
# while the library is still being built. A build folder keeps the generator
# it was made with.
NINJA := $(shell command -v ninja 2>/dev/null)
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(NINJA),-G Ninja))
PLAIN_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_CONFIG  = -DCMAKE_BUILD_TYPE=Debug -DDRAV_SANITIZE=ON

all: build

configure:
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(PLAIN_CONFIG) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target drav drav_docs

# The plain tests run while the sanitizer build compiles: they spend much of
# their time waiting for locks and child processes. Their output follows the
# build's; either failure fails the target.
test:
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(PLAIN_CONFIG) -DDRAV_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) $(ASAN_CONFIG) -DDRAV_TESTS=ON >/dev/null
	@(cd $(BUILD) && ctest --output-on-failure -j $(JOBS) > ctest.out 2>&1; echo $$? > ctest.rc) & \
	  cmake --build $(ASAN_BUILD) -j $(JOBS); built=$$?; wait; \
	  echo "Plain build:"; cat $(BUILD)/ctest.out; \
	  [ $$built -eq 0 ] && [ "$$(cat $(BUILD)/ctest.rc)" = 0 ]
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-plain:
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(PLAIN_CONFIG) -DDRAV_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) $(ASAN_CONFIG) -DDRAV_TESTS=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target drav drav_sample
	sh demo/run.sh $(BUILD)/drav

# The libFuzzer targets of fuzz/ under AddressSanitizer and UndefinedBehaviorSanitizer
# (needs clang++), each run for FUZZ_SECONDS; fails on a crash, a hang, a leak or
# a use of over 256 MB.
fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DDRAV_FUZZ=ON -DDRAV_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target drav_fuzzers
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# DESTDIR, when set, is put in front of PREFIX (staged installs). The
# installed program is stripped; build/drav keeps its debug information.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# A Debian package (build/drav_<version>_<arch>.deb) of what `make install` installs.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
