# make run   - install what is missing, build (release), start the service
# make test  - install what is missing, build (sanitizers), run every test,
#              then the tests that start threads under ThreadSanitizer
# make bench - build (release) and run the benchmarks
# make fuzz  - build the fuzz targets with clang and run each for a while
#
# libFuzzer comes with clang; clang-16 is the oldest Debian clang whose
# concepts level libstdc++ 12 accepts for <expected> once told so.

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 600

.PHONY: all deps release test-build run test bench fuzz clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: release
	@echo "service: socket /tmp/Nimbrel/ipc_service, log $$HOME/Library/Logs/Nimbrel/service/service_rCURRENT.log"
	@build/release/bin/service

test-build: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DNIMBREL_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DNIMBREL_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target tsan_tests

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# tests that start threads under ThreadSanitizer.
test: test-build
	scripts/run-tests build/test
	scripts/run-tests build/tsan

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	scripts/run-benches build/bench

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DNIMBREL_TESTS=OFF -DNIMBREL_FUZZ=ON -DNIMBREL_SANITIZE=ON \
	      "-DCMAKE_CXX_FLAGS=-Wno-macro-redefined -D__cpp_concepts=202002L"
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
