# The macos-cross build (PX_MACOS_UNIVERSAL): the shipped programs cross-compiled with zig
# (cmake/zig-macos.cmake), once for x86_64 and once for arm64, each sub-build installed into a
# staging folder of its own; then each pair is joined into one universal binary with llvm-lipo.
# `cmake --install` of this build lays the universal programs out as Contents/Resources/bin/.
# Nothing else is built here: no tests, no fuzzers, no benchmarks.
include(ExternalProject)

include("${CMAKE_CURRENT_LIST_DIR}/llvm_tools.cmake")
find_program(PX_LLVM_LIPO NAMES llvm-lipo HINTS "${PX_LLVM_BIN}" REQUIRED)

set(PX_ZIG "" CACHE FILEPATH "The zig to build with (empty: the one scripts/install-deps installs)")
set(PX_ZIG_CACHE "" CACHE PATH "zig's cache folder (empty: the one beside the zig that scripts/install-deps installs)")

set(_px_stage "${CMAKE_BINARY_DIR}/stage")
set(_px_universal "${CMAKE_BINARY_DIR}/universal")
set(_px_sub_builds "")
foreach(arch x86_64 arm64)
  ExternalProject_Add(macos-${arch}
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${CMAKE_BINARY_DIR}/${arch}"
    INSTALL_DIR "${_px_stage}/${arch}"
    CMAKE_ARGS
      "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/zig-macos.cmake"
      "-DPX_MACOS_ARCH=${arch}"
      "-DPX_ZIG=${PX_ZIG}"
      "-DPX_ZIG_CACHE=${PX_ZIG_CACHE}"
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DPX_WERROR=ON -DPX_TESTS=OFF -DPX_FUZZ=OFF -DPX_BENCH=OFF -DPX_SANITIZE=OFF
    # A program dropped from the install must not linger in the staging folder.
    INSTALL_COMMAND "${CMAKE_COMMAND}" -E rm -rf <INSTALL_DIR>/Contents
            COMMAND "${CMAKE_COMMAND}" --install <BINARY_DIR>
    # The sub-build's own Ninja knows what changed; one at a time, as each uses every core.
    BUILD_ALWAYS ON
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON
    USES_TERMINAL_INSTALL ON)
  list(APPEND _px_sub_builds macos-${arch})
endforeach()

add_custom_target(universal ALL
  COMMAND "${CMAKE_COMMAND}" "-DLIPO=${PX_LLVM_LIPO}" "-DSTAGE=${_px_stage}" "-DOUT=${_px_universal}"
          -P "${CMAKE_SOURCE_DIR}/cmake/join_universal.cmake"
  COMMENT "Joining x86_64 and arm64 into universal binaries"
  VERBATIM)
add_dependencies(universal ${_px_sub_builds})

install(DIRECTORY "${_px_universal}/" DESTINATION . USE_SOURCE_PERMISSIONS)
