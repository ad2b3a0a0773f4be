# Compiling pendrix-infer's Swift units with swiftc, one whole module per object, for a C++ program
# to link. CMake's own Swift support is not used: the C++ programs stay linked by the C++ driver
# (g++ or clang++, sanitizers and all), and a universal macOS program needs one swiftc run per
# architecture, which CMake's Ninja generator does not do.
#
#   px_swift_object(OUTPUT obj.o MODULE Name SOURCES a.swift... [FLAGS ...] [DEPENDS ...])
#   px_swift_module(OUTPUT Name.swiftmodule MODULE Name SOURCES a.swift... [FLAGS ...] [DEPENDS ...])
include_guard(GLOBAL)

# CI may not have the toolchain on PATH; the Linux machines keep it in /opt/swift.
find_program(PX_SWIFTC swiftc HINTS /opt/swift/usr/bin REQUIRED)
get_filename_component(_px_swift_bin "${PX_SWIFTC}" DIRECTORY)

set(PX_SWIFT_FLAGS -swift-version 6 -parse-as-library -wmo -O
    -module-cache-path "${CMAKE_BINARY_DIR}/swift-module-cache")
if(PX_WERROR)
  list(APPEND PX_SWIFT_FLAGS -warnings-as-errors)
endif()
# The bridge's C header, as the module PendrixInferBridgeC.
set(PX_SWIFT_BRIDGE_C_FLAGS -Xcc "-fmodule-map-file=${CMAKE_SOURCE_DIR}/pendrix-infer/foundation_models_bridge.modulemap")
set(PX_SWIFT_BRIDGE_C_DEPENDS "${CMAKE_SOURCE_DIR}/pendrix-infer/foundation_models_bridge.modulemap"
    "${CMAKE_SOURCE_DIR}/pendrix-infer/foundation_models_bridge.h")

function(px_swift_object)
  cmake_parse_arguments(ARG "" "OUTPUT;MODULE" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND "${PX_SWIFTC}" ${PX_SWIFT_FLAGS} -module-name ${ARG_MODULE} ${ARG_FLAGS} -c -o "${ARG_OUTPUT}" ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "Compiling Swift module ${ARG_MODULE}"
    VERBATIM)
endfunction()

function(px_swift_module)
  cmake_parse_arguments(ARG "" "OUTPUT;MODULE" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND "${PX_SWIFTC}" ${PX_SWIFT_FLAGS} -module-name ${ARG_MODULE} ${ARG_FLAGS}
            -emit-module -emit-module-path "${ARG_OUTPUT}" ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "Emitting Swift module interface ${ARG_MODULE}"
    VERBATIM)
endfunction()

if(NOT APPLE)
  # What a C++ driver needs to link Swift objects on Linux: the runtime's folder (also as the run
  # path; the test programs are never installed), the object that registers each image's Swift
  # metadata with the runtime, and the libraries the objects ask for (their autolink entries).
  execute_process(COMMAND "${PX_SWIFTC}" -print-target-info OUTPUT_VARIABLE _px_swift_info COMMAND_ERROR_IS_FATAL ANY)
  string(JSON _px_swift_runtime GET "${_px_swift_info}" paths runtimeLibraryPaths 0)
  # Global: the end-to-end tests load the toolchain's Foundation from there too.
  set(PX_SWIFT_RUNTIME_DIR "${_px_swift_runtime}" CACHE INTERNAL "The Swift runtime's libraries")
  string(JSON _px_swift_resources GET "${_px_swift_info}" paths runtimeResourcePath)
  string(JSON _px_swift_arch GET "${_px_swift_info}" target arch)
  set(PX_SWIFTRT "${_px_swift_resources}/linux/${_px_swift_arch}/swiftrt.o")
  find_program(PX_SWIFT_AUTOLINK_EXTRACT swift-autolink-extract HINTS "${_px_swift_bin}" REQUIRED)

  # px_link_swift_objects(TARGET OBJECTS...): adds the Swift objects to a C++ executable, linked by
  # the C++ driver with the shared Swift runtime.
  function(px_link_swift_objects target)
    set(rsp "${CMAKE_CURRENT_BINARY_DIR}/${target}.swift-libs.rsp")
    add_custom_command(OUTPUT "${rsp}"
      COMMAND "${PX_SWIFT_AUTOLINK_EXTRACT}" ${ARGN} -o "${rsp}"
      DEPENDS ${ARGN}
      VERBATIM)
    target_sources(${target} PRIVATE ${ARGN} "${PX_SWIFTRT}" "${rsp}")
    set_source_files_properties("${PX_SWIFTRT}" PROPERTIES EXTERNAL_OBJECT TRUE)
    # The Swift runtime links the shared libstdc++; a second, static copy in the same process is
    # asking for trouble, so this program takes the shared one too.
    get_target_property(options ${target} LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options -static-libstdc++ -static-libgcc)
      set_target_properties(${target} PROPERTIES LINK_OPTIONS "${options}")
    endif()
    target_link_options(${target} PRIVATE "-L${PX_SWIFT_RUNTIME_DIR}" "-Wl,-rpath,${PX_SWIFT_RUNTIME_DIR}")
    # After the objects that need them: the linker reads the list as a response file.
    target_link_libraries(${target} PRIVATE "-Wl,@${rsp}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${rsp}")
  endfunction()
endif()
