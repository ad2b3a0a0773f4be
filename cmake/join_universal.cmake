# cmake -DLIPO=llvm-lipo -DSTAGE=stage -DOUT=universal -P join_universal.cmake
# Joins each program that the x86_64 and the arm64 sub-builds installed under STAGE/<arch> into
# one universal binary at the same place under OUT. Fails when the two installed different sets.
set(bin Contents/Resources/bin)
file(GLOB x86_64 RELATIVE "${STAGE}/x86_64/${bin}" "${STAGE}/x86_64/${bin}/*")
file(GLOB arm64 RELATIVE "${STAGE}/arm64/${bin}" "${STAGE}/arm64/${bin}/*")
if(NOT x86_64)
  message(FATAL_ERROR "no programs in ${STAGE}/x86_64/${bin}")
endif()
if(NOT x86_64 STREQUAL arm64)
  message(FATAL_ERROR "the sub-builds installed different programs: x86_64 [${x86_64}], arm64 [${arm64}]")
endif()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/${bin}")
foreach(program IN LISTS x86_64)
  execute_process(
    COMMAND "${LIPO}" -create "${STAGE}/x86_64/${bin}/${program}" "${STAGE}/arm64/${bin}/${program}"
            -output "${OUT}/${bin}/${program}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${OUT}/${bin}/${program}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
