# The two set-up commands of the README.
.PHONY: test serve build release setup clean fuzz test-peers

JOBS ?= $(shell nproc)

setup:
	./scripts/setup

build: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build fuzz test-peers
	ctest --preset dev -j $(JOBS)

# The node peers of the integration tests (S3 store, signer, duckdb engine),
# pinned by tests/package-lock.json; reinstalled only when the lock changes.
test-peers: setup tests/node_modules/.installed
tests/node_modules/.installed: tests/package.json tests/package-lock.json
	cd tests && npm ci --no-audit --no-fund
	touch $@

# The libFuzzer targets (clang), each run briefly by CTest.
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target qv_fuzzers
	ctest --test-dir build/fuzz -L fuzz -j $(JOBS) --output-on-failure

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvance

serve: release
	./build/release/quorvance serve

clean:
	rm -rf build
