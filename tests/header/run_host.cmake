# cmake -DHOST=... -DMODULE=... -DINPUT=... -DEXPECTED=... -P run_host.cmake
# Runs a host on one document with the module and compares its standard
# output with the hand-written expected text.
execute_process(COMMAND ${HOST} ${INPUT} ${MODULE}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${HOST} exited with ${result}:\n${errors}")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n--- got\n${output}--- expected\n${expected}")
endif()
message(STATUS "output matches ${EXPECTED}")
