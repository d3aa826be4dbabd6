# The two set-up commands of the README.
.PHONY: test serve build release setup clean

JOBS ?= $(shell nproc)

setup:
	./scripts/setup

build: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

test: build
	ctest --preset dev -j $(JOBS)

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target quorvance

serve: release
	./build/release/quorvance serve

clean:
	rm -rf build
