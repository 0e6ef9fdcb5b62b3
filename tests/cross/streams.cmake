# The record of what the module hands a host for every file of FOLDERS (a
# |-list), made by hl7_stream_dump (tests/cross/stream_dump.cpp).
#   cmake -DMODE=reference -DSOURCE=<source> -DREFERENCE_BUILD=<build>
#         -DFOLDERS=a|b -DOUT=<file> -P streams.cmake
#     the record of the build machine's own build: REFERENCE_BUILD (the
#     default preset's tree, configured first when it does not exist yet),
#     with its hl7_stream_dump brought up to date
#   cmake -DMODE=compare -DDUMP=<dump> "-DEMULATOR=<runner;args>"
#         -DFOLDERS=a|b -DREFERENCE=<file> -DOUT=<file> -P streams.cmake
#     the record of this build, run under its emulator, must be byte for
#     byte the reference
string(REPLACE "|" ";" folders "${FOLDERS}")
if(NOT folders OR NOT OUT)
  message(FATAL_ERROR "FOLDERS and OUT must be given")
endif()

function(dump out)
  execute_process(COMMAND ${ARGN} ${folders} OUTPUT_FILE "${out}" ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit status ${rc}: ${err}")
  endif()
  message("${err}")
endfunction()

if(MODE STREQUAL "reference")
  if(NOT EXISTS "${REFERENCE_BUILD}/CMakeCache.txt")
    execute_process(COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "configuring the build machine's build in ${REFERENCE_BUILD} failed")
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${REFERENCE_BUILD}" --target hl7_stream_dump
                  OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building hl7_stream_dump in ${REFERENCE_BUILD} failed:\n${log}")
  endif()
  dump("${OUT}" "${REFERENCE_BUILD}/bin/hl7_stream_dump")
elseif(MODE STREQUAL "compare")
  if(NOT EXISTS "${REFERENCE}")
    message(FATAL_ERROR "no reference record ${REFERENCE}")
  endif()
  dump("${OUT}" ${EMULATOR} "${DUMP}")
  execute_process(COMMAND cmp "${REFERENCE}" "${OUT}" OUTPUT_VARIABLE differs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    # The document being read where the records part: the last "== " line
    # before the first differing byte.
    set(where "")
    if(differs MATCHES "byte ([0-9]+)")
      file(READ "${REFERENCE}" before LIMIT ${CMAKE_MATCH_1})
      string(REGEX MATCHALL "(^|\n)== [^\n]*" heads "${before}")
      list(POP_BACK heads where)
      string(STRIP "${where}" where)
    endif()
    message(FATAL_ERROR "this build's record differs from the build machine's: ${differs}"
                        "(${where}); compare ${REFERENCE} with ${OUT}")
  endif()
  file(SIZE "${OUT}" size)
  message("${size} bytes, identical to the build machine's record")
else()
  message(FATAL_ERROR "MODE must be reference or compare")
endif()
