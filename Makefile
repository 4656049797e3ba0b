# Entry points for people and CI. Every target installs missing Debian
# packages first, so a fresh Debian 12 machine needs nothing else.

BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-sanitize
FUZZ_BUILD_DIR ?= build-fuzz
# Keep parallel compiles within memory: one job per CPU, at most one per 3 GB.
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemTotal/{print $$2}' /proc/meminfo) / 3145728 )); \
          [ $$m -lt 1 ] && m=1; [ $$m -lt $$n ] && n=$$m; echo $$n)

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# ccache's 5 GB default holds the Release, sanitizer and fuzz trees of only a
# few checkouts before it evicts; a size set in ccache's own configuration or
# the environment stands.
ifeq ($(origin CCACHE_MAXSIZE),undefined)
  ifeq ($(shell ccache --get-config max_size 2>/dev/null),5.0G)
    export CCACHE_MAXSIZE := 20G
  endif
endif

.PHONY: all deps build run test test-sanitize fuzz bench bench-build clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the worker and what it links: the tests are built by `make test`.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target corvane-worker
	$(BUILD_DIR)/corvane-worker run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Unit tests under AddressSanitizer and UBSan, at -O0 to keep compile memory low.
$(SAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCORVANE_SANITIZE=ON

# The async kit's and the controller link's tests run SAN_REPEAT times over
# (each stops at its first failure), so a race that fails one run in twenty
# fails here rather than in a later change's CI: 20 runs catch a 1-in-20 fault
# about two times in three, 45 runs nine times in ten. They are chosen by test
# suite, with the suite names read from the sources, so the set follows new
# suites and does not depend on how the tests are split into binaries.
SAN_REPEAT ?= 20
SAN_REPEAT_DIRS ?= tests/rt tests/connection tests/gateway/containerd_probe_test.cpp tests/modules/selfupdate \
                   tests/modules/engines/container_engine_test.cpp \
                   tests/modules/engines/startup_reconciliation_test.cpp
san_suite_names = s/^ *\(TEST\|TEST_F\|TEST_P\|TYPED_TEST\|TYPED_TEST_P\)( *\([A-Za-z0-9_]*\) *,.*/\2/p
san_repeat_suites := $(shell find $(SAN_REPEAT_DIRS) -name '*.cpp' -exec sed -n '$(san_suite_names)' {} + \
  | sort -u | paste -sd'|' -)
# Parameterised tests carry an instantiation prefix, typed ones a type index.
san_repeat_regex := ^([^/]*/)?($(san_repeat_suites))(/[0-9]+)?\.

test-sanitize: deps $(SAN_BUILD_DIR)/build.ninja
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
	cd $(SAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -E '$(san_repeat_regex)'
	cd $(SAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -R '$(san_repeat_regex)' \
	  --repeat until-fail:$(SAN_REPEAT)

# Every libFuzzer target (fuzz/build.sh, clang-14) for a fixed count of inputs
# from its seeds in fuzz/corpus/; fuzz/run.sh -t SECONDS runs them longer.
FUZZ_RUNS ?= 20000
fuzz: deps
	sh fuzz/build.sh -o $(abspath $(FUZZ_BUILD_DIR)) -j $(JOBS)
	sh fuzz/run.sh -o $(abspath $(FUZZ_BUILD_DIR)) -r $(FUZZ_RUNS)

# Builds the benchmark programs only: CI does, so they keep compiling.
bench-build: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench

# Builds the benchmark programs, then runs every bench/*.sh (see bench/README.md).
bench: bench-build
	@for script in bench/*.sh; do echo "== $$script"; BUILD_DIR=$(BUILD_DIR) sh $$script || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
