# Cross-builds the 64-bit Windows executable with Debian's MinGW-w64 (POSIX threads model),
# statically linked, against the libraries scripts/windows-deps builds into its prefix
# (FG_WINDOWS_DEPS, the path that script prints). Tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FG_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FG_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FG_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${FG_MINGW_HOST}-windres)

if(NOT FG_WINDOWS_DEPS AND DEFINED ENV{FG_WINDOWS_DEPS})
  set(FG_WINDOWS_DEPS "$ENV{FG_WINDOWS_DEPS}")
endif()
if(NOT FG_WINDOWS_DEPS OR NOT EXISTS "${FG_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "FG_WINDOWS_DEPS must name the prefix printed by scripts/windows-deps")
endif()
set(FG_WINDOWS_DEPS "${FG_WINDOWS_DEPS}" CACHE PATH "Prefix of the Windows libraries")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FG_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${FG_MINGW_HOST} ${FG_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${FG_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ZLIB_USE_STATIC_LIBS ON)

# One self-contained .exe: the C++ runtime, winpthreads and every library inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GoogleTest is built from Debian's sources by this configure (see the top CMakeLists.txt).
set(FG_GTEST_SOURCE_DIR /usr/src/googletest)

# Test binaries run under Wine, in the prefix the build directory's tests set up.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
    ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
