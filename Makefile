# Two entry points: `make run` and `make test`. Everything else is their plumbing.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DTESK_WERROR=ON
endif

.PHONY: setup configure build build-asan run test test-main test-asan clean

setup:
	@if [ "$$(id -u)" -eq 0 ]; then bash scripts/setup; else bash scripts/setup || true; fi

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DTESK_SANITIZE=ON -DTESK_BENCH=OFF -DTESK_APP=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Only what it runs: the program (with the page packed into it) and the job runner.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $$(cmake --build $(BUILD) --target help | grep -q '^tesk:' && echo tesk) teskpdf
	bash scripts/run-sample $(BUILD)

# The window tests run one at a time after the rest: under parallel load their dialogs and
# drivers miss their deadlines. Both parts always run.
test-main: build
	@cd $(BUILD) && status=0; \
	  ctest -j $(JOBS) -LE gui --output-on-failure --timeout 1200 || status=1; \
	  ctest -L gui --output-on-failure --timeout 1200 || status=1; \
	  exit $$status

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) -L unit --output-on-failure --timeout 1200

# Both halves run whatever the first one gives; make test fails if either failed.
test:
	@main=0; asan=0; \
	  $(MAKE) --no-print-directory test-main || main=1; \
	  $(MAKE) --no-print-directory test-asan || asan=1; \
	  [ $$main -eq 0 ] || echo "make test: the main half FAILED (see above)"; \
	  [ $$asan -eq 0 ] || echo "make test: the sanitizer half FAILED (see above)"; \
	  [ $$main -eq 0 ] && [ $$asan -eq 0 ] && echo "make test: both halves passed"; \
	  [ $$main -eq 0 ] && [ $$asan -eq 0 ]

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
