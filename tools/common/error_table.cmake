# SPDX-License-Identifier: ISC
# Writes a table of the error codes from the public header, so that the
# names, values and meanings the library and the tools give are the header's
# own. The library's table (NAMES OFF) holds each code and its meaning, for
# tarvpki_strerror; the tools' (NAMES ON) the header's name as well.
# Usage: cmake -DHEADER=include/tarvpki.h -DOUTPUT=error_codes.inc [-DNAMES=ON] -P error_table.cmake
# Every line of the header that starts a code ("    TARVPKI_..." or
# "    VAULT_E_...") must read NAME = VALUE, /* meaning */ on one line.
file(STRINGS ${HEADER} lines REGEX "^    (TARVPKI_|VAULT_E_)")
get_filename_component(source ${HEADER} NAME)
set(table "// Generated from ${source} by error_table.cmake: do not edit.\n")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^    ([A-Z0-9_]+) *= *(-?[0-9]+), */\\* (.+[^ ]) *\\*/$")
    message(FATAL_ERROR "${HEADER}: a code line the tools cannot read: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  string(REPLACE "\\" "\\\\" meaning "${CMAKE_MATCH_3}")
  string(REPLACE "\"" "\\\"" meaning "${meaning}")
  if(NAMES)
    string(APPEND table "{${name}, \"${name}\", \"${meaning}\"},\n")
  else()
    string(APPEND table "{${name}, \"${meaning}\"},\n")
  endif()
endforeach()
if(NOT lines)
  message(FATAL_ERROR "${HEADER}: no error codes found")
endif()
file(WRITE ${OUTPUT} "${table}")
