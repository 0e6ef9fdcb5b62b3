# Compares the record of what this build's module hands a host for every
# file of FOLDERS (a |-list), made by hl7_stream_dump
# (tests/cross/stream_dump.cpp) under the build's emulator, byte for byte
# with REFERENCE, the build machine's record (build_machine_run.cmake).
#   cmake -DDUMP=<dump> "-DEMULATOR=<runner;args>" -DFOLDERS=a|b
#         -DREFERENCE=<file> -DOUT=<file> -P streams.cmake
string(REPLACE "|" ";" folders "${FOLDERS}")
if(NOT folders OR NOT OUT OR NOT EXISTS "${REFERENCE}")
  message(FATAL_ERROR "FOLDERS, OUT and an existing REFERENCE must be given")
endif()
execute_process(COMMAND ${EMULATOR} "${DUMP}" ${folders} OUTPUT_FILE "${OUT}" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EMULATOR} ${DUMP}: exit status ${rc}: ${err}")
endif()
message("${err}")
execute_process(COMMAND cmp "${REFERENCE}" "${OUT}" OUTPUT_VARIABLE differs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  # The document being read where the records part: the last "== " line
  # before the first differing byte.
  set(where "")
  if(differs MATCHES "byte ([0-9]+)")
    file(STRINGS "${REFERENCE}" heads LIMIT_INPUT ${CMAKE_MATCH_1} REGEX "^== ")
    list(POP_BACK heads where)
  endif()
  message(FATAL_ERROR "this build's record differs from the build machine's: ${differs}"
                      "(${where}); compare ${REFERENCE} with ${OUT}")
endif()
file(SIZE "${OUT}" size)
message("${size} bytes, identical to the build machine's record")
