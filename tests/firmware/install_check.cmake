# SPDX-License-Identifier: ISC
# Configures, builds and installs this tree as a firmware build does: the
# toolchain file and the sysroot in the environment, nothing else of the
# developer's build, BUILD_TESTING off; then checks what the install holds.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${BINARY} ${ROOT})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TARVPKI_SYSROOT=${SYSROOT}
                        ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DBUILD_TESTING=OFF
                        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the firmware build does not configure")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the firmware build does not build")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${ROOT} ${CMAKE_COMMAND} --install ${BINARY}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the firmware build does not install")
endif()

# Every program and library of the install is one of these, each built for
# the target (a 32-bit big-endian PowerPC ELF file) and needing no library
# beyond the appliance's (no C++ runtime); beside them only the
# header, the package files and the library's manual, and the tools' manual
# pages, documentation and shell completion.
set(programs
  "usr/lib(/powerpc-linux-gnu)?/libtarvpki\\.so\\.6\\.[0-9]+\\.[0-9]+"
  "usr/bin/tarvpki"
  "usr/s?bin/tarvpki-migrate")
set(others
  "usr/lib(/powerpc-linux-gnu)?/libtarvpki\\.so(\\.6)?"
  "usr/include/tarvpki\\.h"
  "usr/lib(/powerpc-linux-gnu)?/pkgconfig/tarvpki\\.pc"
  "usr/lib(/powerpc-linux-gnu)?/cmake/tarvpki/tarvpki[A-Za-z-]*\\.cmake"
  "usr/share/man/man[18]/tarvpki(-migrate)?\\.[18](\\.gz)?"
  "usr/share/man/man3/tarvpki\\.3(\\.gz)?"
  "usr/share/doc/tarvpki/[^/]+"
  "usr/share/bash-completion/completions/tarvpki(-migrate)?")
find_program(READELF readelf REQUIRED)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
set(found_programs "")
set(wrong "")
foreach(file IN LISTS files)
  set(program "")
  foreach(pattern IN LISTS programs)
    if(file MATCHES "^${pattern}$")
      set(program ${pattern})
    endif()
  endforeach()
  if(program AND NOT IS_SYMLINK ${ROOT}/${file})
    # e_ident: magic, 32-bit class, big-endian data; e_machine 20 (PowerPC).
    file(READ ${ROOT}/${file} header LIMIT 20 HEX)
    if(NOT header MATCHES "^7f454c460102" OR NOT header MATCHES "0014$")
      string(APPEND wrong "  ${file} (not a 32-bit big-endian PowerPC ELF file: ${header})\n")
    endif()
    # The appliance has the C library, libsodium, libuuid and its SDK, and
    # no C++ runtime: nothing of the install needs more.
    execute_process(COMMAND ${READELF} -d ${ROOT}/${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed "${dynamic}")
    if(failed OR NOT needed)
      string(APPEND wrong "  ${file} (readelf finds no dynamic section)\n")
    endif()
    foreach(entry IN LISTS needed)
      string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
      if(NOT library MATCHES "^(libc\\.so\\.6|libsodium\\.so\\.[0-9]+|libuuid\\.so\\.1|libtarvpki\\.so\\.6|libtarvsdk\\.so\\.6|ld\\.so\\.1)$")
        string(APPEND wrong "  ${file} (needs ${library}, which the appliance does not have)\n")
      endif()
    endforeach()
    list(APPEND found_programs ${program})
    continue()
  endif()
  set(known FALSE)
  foreach(pattern IN LISTS others)
    if(file MATCHES "^${pattern}$")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    string(APPEND wrong "  ${file} (not the appliance's)\n")
  endif()
endforeach()
foreach(pattern IN LISTS programs)
  if(NOT pattern IN_LIST found_programs)
    string(APPEND wrong "  missing: ${pattern}\n")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "the firmware install under ${ROOT} is not the appliance's:\n${wrong}")
endif()
list(LENGTH files count)
message(STATUS "the firmware install holds the library and its two tools (${count} files)")
