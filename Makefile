# Entry points for people and CI. Every target installs what it needs first.
JOBS ?= 2

.PHONY: deps release asan fuzz demo test test-release test-asan fuzz-smoke bench clean

deps:
	bash scripts/install-deps

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Every libFuzzer target for a short while (FUZZ_SECONDS each), from its seed corpus if any.
FUZZ_SECONDS ?= 15
fuzz-smoke: fuzz
	bash scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

# The main job on a sample file.
demo: release
	bash scripts/demo build/release/ferroglyph

test-release: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

# Every test, in the release build, as fuzz runs, and under AddressSanitizer + UBSan.
test: test-release fuzz-smoke test-asan

clean:
	rm -rf build
