# Two entry points: `make run` and `make test`. Everything else is their plumbing.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTESK_WERROR=ON
endif

.PHONY: setup build build-asan run test test-main test-asan clean

setup:
	@if [ "$$(id -u)" -eq 0 ]; then bash scripts/setup; else bash scripts/setup || true; fi

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTESK_SANITIZE=ON -DTESK_BENCH=OFF -DTESK_APP=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	bash scripts/run-sample $(BUILD)

test-main: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) -L unit --output-on-failure --timeout 600

test: test-main test-asan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
