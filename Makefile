# The two commands a new user needs are `make demo` and `make test`.
SHELL := /bin/bash
BUILD_DIR ?= $(CURDIR)/build
export BUILD_DIR
JOBS ?= $(shell nproc)
CONFIGURE := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
WINE := scripts/with-wine.sh

.PHONY: all deps build test demo bench soak fuzz clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(WINE) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 </dev/null
	scripts/fuzz.sh --smoke

fuzz:
	scripts/fuzz.sh

demo: build
	$(WINE) scripts/demo.sh

bench: build
	$(WINE) scripts/bench.sh

soak: build
	$(WINE) scripts/soak.sh $(CYCLES)

# The SDK for application developers (cmake/install.cmake says what it holds).
PREFIX ?= $(BUILD_DIR)/sdk
.PHONY: install
install: build
	@cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The installed SDK, the README and the licence in one zip under $(BUILD_DIR)/dist.
.PHONY: dist
dist: build
	@cmake --build $(BUILD_DIR) --target dist

clean:
	rm -rf $(BUILD_DIR)
