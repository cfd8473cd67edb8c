# make run   builds the program and starts it in window mode
# make test  builds with sanitizers and runs every test
# make test-tsan  builds the tests that start threads with the thread
#            sanitizer in build/tsan and runs them
# make package  builds a Debian package; JOBS=<n> limits parallel jobs
# make fuzz  builds the libFuzzer targets with clang in build/fuzz and runs
#            each for FUZZ_SECONDS (all at once); the test script runs them 30 s
#            with a fixed FUZZ_SEED so its runs repeat
JOBS ?= $(shell nproc)
GEN := -G Ninja
# WERROR=ON: compiler warnings fail the build (scripts/test.sh's release
# build); when not given, the tree keeps what it was configured with.
WERROR_FLAG := $(if $(WERROR),-DPELLAM_WERROR=$(WERROR))

.PHONY: deps deps-test run build test test-tsan bench package fuzz clean

# What building and running need; deps-test adds the test, fuzz and
# benchmark tools.
deps:
	bash scripts/install-deps.sh

deps-test:
	bash scripts/install-deps.sh --test

build: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAM_TESTS=OFF -DPELLAM_BENCH=OFF $(WERROR_FLAG)
	cmake --build build/release -j $(JOBS) --target pellam

# A Debian package (CPack) of the release build in build/release.
package: build
	cmake --build build/release -j $(JOBS) --target package

run: build
	./build/release/desktop/pellam $(ARGS)

test: deps-test
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPELLAM_SANITIZE=ON -DPELLAM_TEST_BUILD=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

test-tsan: deps-test
	bash scripts/test-tsan.sh $(JOBS)

bench: deps-test
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DPELLAM_TESTS=ON -DPELLAM_BENCH=ON -DPELLAM_TEST_BUILD=ON
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all.sh build/bench

FUZZ_SECONDS ?= 600
FUZZ_SEED ?=
fuzz: deps-test
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DPELLAM_FUZZ=ON -DPELLAM_TESTS=OFF -DPELLAM_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target pellam_fuzzers
	cd build/fuzz && PELLAM_FUZZ_SECONDS=$(FUZZ_SECONDS) PELLAM_FUZZ_SEED=$(FUZZ_SEED) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest -L fuzz --output-on-failure -j 64

clean:
	rm -rf build
