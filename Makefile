# Entry points for people and CI. Every target installs what it needs first.
JOBS ?= 2

.PHONY: deps release asan demo test test-release test-asan bench clean

deps:
	bash scripts/install-deps

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# The main job on a sample file.
demo: release
	bash scripts/demo build/release/ferroglyph

test-release: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

# Every test, in the release build and under AddressSanitizer + UBSan.
test: test-release test-asan

clean:
	rm -rf build
