# SPDX-License-Identifier: ISC
# The error codes' table, read from the public header, so that the names,
# values and meanings the library and the tools give are the header's own.
# The library's table holds each code and its meaning, for tarvpki_strerror;
# the tools' (NAMES) the header's name as well.
#
# Included, it gives the build a rule that writes such a table:
#   tarvpki_error_table(<output> [NAMES])
# Run as a script, it writes one:
#   cmake -DHEADER=include/tarvpki.h -DOUTPUT=error_codes.inc [-DNAMES=ON] -P error_table.cmake
# Every line of the header that starts a code ("    TARVPKI_..." or
# "    VAULT_E_...") must read NAME = VALUE, /* meaning */ on one line.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  include_guard(GLOBAL)
  function(tarvpki_error_table output)
    cmake_parse_arguments(PARSE_ARGV 1 TABLE "NAMES" "" "")
    set(header ${PROJECT_SOURCE_DIR}/include/tarvpki.h)
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DOUTPUT=${output} -DNAMES=${TABLE_NAMES}
              -P ${script}
      DEPENDS ${header} ${script}
      COMMENT "Reading the error codes from tarvpki.h" VERBATIM)
  endfunction()
  return()
endif()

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
