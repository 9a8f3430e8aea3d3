# Two commands: `make run` and `make test`. Both install missing Debian packages first.
# `make package` builds the Debian package.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
FUZZ ?= ON
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_RUNS ?= -1

.PHONY: run test build deps configure clean fuzz package

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSEALORA_SANITIZE=$(SANITIZE) -DSEALORA_FUZZ=$(FUZZ) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The Debian package, sealora_<version>-<release>_<arch>.deb in the build folder: only what it holds
# is built.
package: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target package_files
	@cd $(BUILD_DIR) && cpack -G DEB

# Every fuzz target in turn for FUZZ_SECONDS (and at most FUZZ_RUNS executions) each.
fuzz: build
	@bash fuzz/run-all.sh $(BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_RUNS)

clean:
	@rm -rf $(BUILD_DIR)
