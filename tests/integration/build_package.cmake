# SPDX-License-Identifier: ISC
# Configures and builds a caller's project against the installed package,
# with the flags (sanitizers) the library was built with.
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
                        "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
                RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "find_package(tarvpki) failed against ${PREFIX}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "linking against tarvpki::tarvpki failed")
endif()
