# Entry points for people and CI. Every target installs missing Debian
# packages first, so a fresh Debian 12 machine needs nothing else.

BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-sanitize
# Keep parallel compiles within memory: one job per CPU, at most one per 3 GB.
JOBS ?= $(shell n=$$(nproc); m=$$(( $$(awk '/MemTotal/{print $$2}' /proc/meminfo) / 3145728 )); \
          [ $$m -lt 1 ] && m=1; [ $$m -lt $$n ] && n=$$m; echo $$n)

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run test test-sanitize bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/corvane-worker run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Unit tests under AddressSanitizer and UBSan, at -O0 to keep compile memory low.
$(SAN_BUILD_DIR)/build.ninja:
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCORVANE_SANITIZE=ON

test-sanitize: deps $(SAN_BUILD_DIR)/build.ninja
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
	cd $(SAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Builds the benchmark programs, then runs every bench/*.sh (see bench/README.md).
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench
	@for script in bench/*.sh; do echo "== $$script"; BUILD_DIR=$(BUILD_DIR) sh $$script || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR)
