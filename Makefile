# The two commands a new user needs are `make demo` and `make test`.
SHELL := /bin/bash
BUILD_DIR ?= $(CURDIR)/build
# The 64-bit build tree, and its DLL and tools.
BUILD64_DIR := $(BUILD_DIR)/x64
BIN64_DIR := $(BUILD_DIR)/bin64
export BUILD_DIR BUILD64_DIR BIN64_DIR
JOBS ?= $(shell nproc)
# Each tree knows the other (its "peer"), for the tests of one architecture
# against the other's programs.
CONFIGURE_COMMON := cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
CONFIGURE_X86 := $(CONFIGURE_COMMON) -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
                 -DTANDRELO_PEER_BUILD_DIR=$(BUILD64_DIR) -DTANDRELO_PEER_BIN_DIR=$(BIN64_DIR)
CONFIGURE_X64 := $(CONFIGURE_COMMON) -B $(BUILD64_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
                 -DTANDRELO_BIN_DIR=$(BIN64_DIR) \
                 -DTANDRELO_PEER_BUILD_DIR=$(BUILD_DIR) -DTANDRELO_PEER_BIN_DIR=$(BUILD_DIR)/bin
# A tree configured before it knew its peer is configured again.
configured = [ -f $(1)/build.ninja ] && grep -q '^TANDRELO_PEER_BUILD_DIR:PATH=.' $(1)/CMakeCache.txt
WINE := scripts/with-wine.sh

.PHONY: all deps configure build test demo bench soak fuzz faults clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@$(call configured,$(BUILD_DIR)) || $(CONFIGURE_X86)
	@$(call configured,$(BUILD64_DIR)) || $(CONFIGURE_X64)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cmake --build $(BUILD64_DIR) -j $(JOBS)

# Both suites side by side, each in a Wine prefix of its own tree's
# (scripts/test.sh); a failure in either fails the run.
test: build
	$(WINE) scripts/test.sh $(JOBS)
	scripts/fuzz.sh --smoke

fuzz:
	scripts/fuzz.sh

# The demo's programs alone, and the command-line tool of both architectures
# that the README has one try next (scripts/tandrelo.sh): the tests are not
# built.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target Tandrelo tandrelo-demo tandrelo-stub tandrelo-cli
	@cmake --build $(BUILD64_DIR) -j $(JOBS) --target Tandrelo tandrelo-demo tandrelo-cli
	$(WINE) scripts/demo.sh

bench: build
	$(WINE) scripts/bench.sh

soak: build
	$(WINE) scripts/soak.sh $(CYCLES)

# Every system call of the DLL failed in turn in every scenario, on both
# architectures; a table per architecture. SCENARIOS= narrows it.
faults: build
	$(WINE) scripts/faults.sh $(SCENARIOS)

# The SDK for application developers, both architectures (cmake/install.cmake
# says what it holds).
PREFIX ?= $(BUILD_DIR)/sdk
.PHONY: install
install: build
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"
	@cmake --install $(BUILD64_DIR) --prefix "$(PREFIX)"

# The installed SDK of both architectures, the README and the licence in one
# zip under $(BUILD_DIR)/dist.
.PHONY: dist
dist: build
	@cmake --build $(BUILD_DIR) --target dist

clean:
	rm -rf $(BUILD_DIR)
