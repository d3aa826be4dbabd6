# The two set-up commands of the README.
.PHONY: test serve build release bench setup setup-serve clean fuzz test-peers dev-build fuzz-configure fuzz-build-run peers

JOBS ?= $(shell nproc)
# Tests spend much of their time waiting on daemons, browsers and guests:
# two more than the cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

# Every package: building, serving and the whole test suite.
setup:
	@mkdir -p build && : >build/phases
	./scripts/phase packages ./scripts/setup

# Only what building the release binary and serving need.
setup-serve:
	./scripts/setup --serve

build: setup
	@$(MAKE) --no-print-directory dev-build

dev-build:
	./scripts/phase configure cmake --preset dev >/dev/null
	./scripts/phase build cmake --build --preset dev -j $(JOBS)

# The fuzz build's configure and the node peers' install run beside the dev
# build: neither wants the cores its compiles use. The fuzz targets then build
# and run beside the suite (scripts/test-suite).
test: setup
	@$(MAKE) --no-print-directory -j 3 dev-build fuzz-configure peers
	@./scripts/test-suite $(TEST_JOBS) $(JOBS)

# The node peers of the integration tests (S3 store, signer, duckdb engine),
# pinned by tests/package-lock.json; reinstalled only when the lock changes.
test-peers: setup
	@$(MAKE) --no-print-directory peers
peers: tests/node_modules/.installed
tests/node_modules/.installed: tests/package.json tests/package-lock.json
	./scripts/phase node-peers sh -c 'cd tests && npm ci --no-audit --no-fund'
	touch $@

# The libFuzzer targets (clang), each run briefly by CTest.
fuzz: setup
	@$(MAKE) --no-print-directory fuzz-configure
	@$(MAKE) --no-print-directory fuzz-build-run

fuzz-configure:
	./scripts/phase fuzz-configure cmake --preset fuzz >/dev/null

fuzz-build-run:
	./scripts/phase fuzz-build cmake --build --preset fuzz -j $(JOBS) --target qv_fuzzers
	./scripts/phase fuzz-run ctest --test-dir build/fuzz -L fuzz -j $(JOBS) --output-on-failure

release: setup-serve
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvance

# Optimised programs under bench/ (Google Benchmark), in build/bench.
bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

serve: release
	./build/release/quorvance serve

clean:
	rm -rf build
