# Toolchain: cross-compiles for macOS 13 on Linux with zig's clang, which carries the macOS system
# headers, the libSystem stubs and a libc++ of its own, so no Apple SDK is needed. One architecture
# per build; the macos-cross preset builds both and joins them (cmake/macos_universal.cmake).
#
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DPX_MACOS_ARCH=arm64 [-DPX_ZIG=/path/to/zig]
#
# The compilers are small scripts written into the build folder: CMake wants one executable per
# compiler, zig wants `zig c++ -target <triple>`. They keep zig's caches (its libc++ for each target
# is compiled on first use) in PX_ZIG_CACHE, outside the source tree.

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)  # Darwin 22 is macOS 13

# Carried into try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PX_MACOS_ARCH PX_ZIG PX_ZIG_CACHE PX_ZIG_TOOLS)

if(NOT PX_MACOS_ARCH)
  set(PX_MACOS_ARCH x86_64)
endif()
if(PX_MACOS_ARCH STREQUAL "x86_64")
  set(_px_zig_arch x86_64)
elseif(PX_MACOS_ARCH STREQUAL "arm64")
  set(_px_zig_arch aarch64)
else()
  message(FATAL_ERROR "PX_MACOS_ARCH is \"${PX_MACOS_ARCH}\"; want x86_64 or arm64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PX_MACOS_ARCH})
# The deployment target travels in zig's target triple; CMake adds no -arch, -isysroot or
# -mmacosx-version-min of its own while these stay empty.
set(_px_zig_target ${_px_zig_arch}-macos.13.0)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)

# Where scripts/install-deps puts the pinned zig and its cache.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_px_dev_cache "$ENV{XDG_CACHE_HOME}/pendrix-dev")
else()
  set(_px_dev_cache "$ENV{HOME}/.cache/pendrix-dev")
endif()
if(NOT PX_ZIG)
  set(PX_ZIG "${_px_dev_cache}/macos-cross-tools/ziglang/zig")
endif()
if(NOT PX_ZIG_CACHE)
  set(PX_ZIG_CACHE "${_px_dev_cache}/zig-cache")
endif()
if(NOT EXISTS "${PX_ZIG}")
  message(FATAL_ERROR "no zig at ${PX_ZIG}: run scripts/install-deps, or pass -DPX_ZIG=/path/to/zig")
endif()

if(NOT PX_ZIG_TOOLS)
  set(PX_ZIG_TOOLS "${CMAKE_BINARY_DIR}/zig-tools")
endif()
# zig compiles its libc++ for each target at the optimisation level of the link. The programs link
# at -O3; so do, with this -O3 first (a later -O on the command line wins), the checks that CMake
# links while it configures, which would otherwise cost a second, unoptimised libc++ per target.
foreach(_px_tool cc c++ ar ranlib)
  if(_px_tool STREQUAL "cc" OR _px_tool STREQUAL "c++")
    set(PX_ZIG_COMMAND "${_px_tool} -target ${_px_zig_target} -O3")
  else()
    set(PX_ZIG_COMMAND "${_px_tool}")
  endif()
  configure_file("${CMAKE_CURRENT_LIST_DIR}/zig-tool.in" "${PX_ZIG_TOOLS}/${_px_tool}"
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${PX_ZIG_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${PX_ZIG_TOOLS}/c++")
set(CMAKE_AR "${PX_ZIG_TOOLS}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${PX_ZIG_TOOLS}/ranlib" CACHE FILEPATH "" FORCE)

# Mach-O tools for what CMake does after linking (install names, stripping): LLVM's.
include("${CMAKE_CURRENT_LIST_DIR}/llvm_tools.cmake")
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool HINTS "${PX_LLVM_BIN}" REQUIRED)
find_program(CMAKE_STRIP NAMES llvm-strip HINTS "${PX_LLVM_BIN}" REQUIRED)
