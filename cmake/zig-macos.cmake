# Cross-compiles for macOS with Zig's clang (`zig cc` / `zig c++`), which
# carries the Darwin headers and libSystem stubs and links libc++ statically.
#
#   cmake -S . -B build-mac-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DVORNELLE_ZIG=/path/to/zig -DVORNELLE_MAC_ARCH=arm64 \
#     -DVORNELLE_MAC_PREFIX=/path/to/darwin-arm64-libraries
#
# VORNELLE_MAC_ARCH is arm64 or x86_64; VORNELLE_MAC_MIN_VERSION (default
# 11.0) is the oldest macOS the binaries run on. VORNELLE_MAC_PREFIX holds
# libraries built for the same target; they are looked for there only.
# VORNELLE_ZIG_CACHE, if set, is where Zig keeps what it builds (libc++ for
# each target takes minutes the first time).
set(CMAKE_SYSTEM_NAME Darwin)

set(VORNELLE_MAC_MIN_VERSION "11.0" CACHE STRING "Oldest macOS the build runs on")
if(NOT VORNELLE_ZIG OR NOT EXISTS "${VORNELLE_ZIG}")
  message(FATAL_ERROR "zig-macos.cmake: set VORNELLE_ZIG to the zig program")
endif()
if(VORNELLE_MAC_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(VORNELLE_MAC_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "zig-macos.cmake: VORNELLE_MAC_ARCH is arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VORNELLE_MAC_ARCH})
set(zig_target ${zig_arch}-macos.${VORNELLE_MAC_MIN_VERSION})

# CMake wants one program per compiler: each is a one-line script around zig.
# try_compile projects read this file again, with the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     VORNELLE_ZIG VORNELLE_MAC_ARCH VORNELLE_MAC_MIN_VERSION VORNELLE_MAC_PREFIX VORNELLE_ZIG_CACHE
     VORNELLE_ZIG_WRAPPERS)
if(NOT VORNELLE_ZIG_WRAPPERS)
  set(VORNELLE_ZIG_WRAPPERS "${CMAKE_BINARY_DIR}/zig-${zig_target}" CACHE INTERNAL "")
  set(cache_line "")
  if(VORNELLE_ZIG_CACHE)
    set(cache_line "ZIG_GLOBAL_CACHE_DIR='${VORNELLE_ZIG_CACHE}'; export ZIG_GLOBAL_CACHE_DIR\n")
  endif()
  foreach(tool IN ITEMS "cc;cc -target ${zig_target}" "c++;c++ -target ${zig_target}" "ar;ar"
                        "ranlib;ranlib")
    list(GET tool 0 name)
    list(GET tool 1 command)
    file(WRITE "${VORNELLE_ZIG_WRAPPERS}/${name}" "#!/bin/sh\n${cache_line}exec \"${VORNELLE_ZIG}\" ${command} \"$@\"\n")
    file(CHMOD "${VORNELLE_ZIG_WRAPPERS}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()
set(CMAKE_C_COMPILER "${VORNELLE_ZIG_WRAPPERS}/cc")
set(CMAKE_CXX_COMPILER "${VORNELLE_ZIG_WRAPPERS}/c++")
set(CMAKE_AR "${VORNELLE_ZIG_WRAPPERS}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${VORNELLE_ZIG_WRAPPERS}/ranlib" CACHE FILEPATH "")

# Only the Darwin-built libraries, never the build machine's.
set(CMAKE_FIND_ROOT_PATH "${VORNELLE_MAC_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
