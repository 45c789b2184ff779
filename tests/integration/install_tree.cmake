# SPDX-License-Identifier: ISC
# Builds the library once more as a distribution does (prefix /usr, a
# multiarch libdir, no tests) and installs it into the staging folder DESTDIR,
# so that callers can be built against the tree as a package would ship it.
file(REMOVE_RECURSE ${DESTDIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DTARVPKI_SANITIZE=${SANITIZE}
                        -DBUILD_TESTING=OFF -DTARVPKI_LIBRARY_ONLY=ON
                        -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=${LIBDIR}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# A few jobs: the rest of the suite runs beside it.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --parallel 4 OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(ENV{DESTDIR} ${DESTDIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
