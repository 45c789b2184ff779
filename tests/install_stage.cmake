# SPDX-License-Identifier: ISC
# Installs the build tree BINARY under PREFIX for the tests, with the
# workstation's pieces (the SDK stand-in the library loads, the simulated
# device and its preload) even where a plain install leaves them out. The
# stage is made anew, so that nothing an older layout installed stays in it.
file(REMOVE_RECURSE ${PREFIX})
foreach(component "" workstation)
  set(only "")
  if(component)
    set(only --component ${component})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY} --prefix ${PREFIX} ${only}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
