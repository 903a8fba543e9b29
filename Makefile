# Entry points for people and CI. Every target installs what it needs first.
JOBS ?= 2

# Every build compiles through ccache, with its cache outside the tree, so that a run after the
# first (CI on a kept machine, a second clone) recompiles only what changed. Paths below this
# directory are hashed relative to it, so that clones in other places share the cache.
CCACHE_DIR ?= /var/cache/ferroglyph/ccache
export CCACHE_DIR
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 8G
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache

.PHONY: deps release asan fuzz demo test test-release test-asan fuzz-smoke bench clean windows test-windows \
  install deb windows-package test-package

deps:
	bash scripts/install-deps

release: deps
	cmake --preset release $(LAUNCHER) >/dev/null
	cmake --build --preset release -j $(JOBS)

asan: deps
	cmake --preset asan $(LAUNCHER) >/dev/null
	cmake --build --preset asan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz $(LAUNCHER) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Every libFuzzer target for a short while (FUZZ_SECONDS each), from its seed corpus if any.
FUZZ_SECONDS ?= 15
fuzz-smoke: fuzz
	bash scripts/fuzz-smoke build/fuzz $(FUZZ_SECONDS)

# The 64-bit Windows executable (build/windows/ferroglyph.exe), cross-built with MinGW-w64
# against libraries that scripts/windows-deps builds once into a cache outside the tree.
windows: deps
	FG_WINDOWS_DEPS="$$(bash scripts/windows-deps)" && export FG_WINDOWS_DEPS && \
	  cmake --preset windows $(LAUNCHER) >/dev/null && \
	  cmake --build --preset windows -j $(JOBS)

# Its unit tests and command-line transcripts under Wine; the exchange of containers with the
# Linux build needs that one too.
test-windows: windows release
	bash tests/windows/run-tests build/windows

# Installs what the Debian package holds below PREFIX (DESTDIR is honoured): the program, its
# manual page, completions, desktop entries, file type, icons and documentation.
PREFIX ?= /usr/local
install: release
	cmake --install build/release --prefix $(PREFIX)

# build/package/ferroglyph_<version>-1_<arch>.deb, the same bytes each time for one commit.
deb: release
	bash scripts/package-deb build/release build/package

# build/windows/ferroglyph-<version>-x64.msi (per-user installer) and -win64.zip (portable).
windows-package: windows
	bash scripts/package-windows build/windows

# The packages: the .deb's contents, lintian and the program inside it; the installer under
# Wine in a prefix of its own (install, upgrade, uninstall).
test-package: deb windows-package
	python3 -m unittest discover -v -s tests/package -p 'test_*.py'

# The main job on a sample file.
demo: release
	bash scripts/demo build/release/ferroglyph

test-release: release
	ctest --preset release

test-asan: asan
	ctest --preset asan

# Every test, in the release build, as fuzz runs, under AddressSanitizer + UBSan, the Windows
# executable under Wine, and the packages; then how long each stage took.
test:
	MAKE="$(MAKE)" bash scripts/timed-stages test-release fuzz-smoke test-asan test-windows test-package

clean:
	rm -rf build
