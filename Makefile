# make run   builds the program and starts it in window mode
# make test  builds with sanitizers and runs every test
# make package  builds a Debian package; JOBS=<n> limits parallel jobs
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: deps run build test bench package clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAM_TESTS=OFF -DPELLAM_BENCH=OFF
	cmake --build build/release -j $(JOBS) --target pellam

# A Debian package (CPack) of the release build in build/release.
package: build
	cmake --build build/release -j $(JOBS) --target package

run: build
	./build/release/desktop/pellam $(ARGS)

test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPELLAM_SANITIZE=ON -DPELLAM_TEST_BUILD=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DPELLAM_TESTS=ON -DPELLAM_BENCH=ON -DPELLAM_TEST_BUILD=ON
	cmake --build build/bench -j $(JOBS)
	bash bench/run-all.sh build/bench

clean:
	rm -rf build
