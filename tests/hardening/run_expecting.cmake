# Runs COMMAND (a ;-list) once, shows its output, and fails unless it exits
# 0 and its output matches EXPECT: the line by which the check says it was
# made, so that a check that did nothing cannot pass.
#   cmake "-DCOMMAND=..." "-DEXPECT=regex" -P run_expecting.cmake
if("${COMMAND}" STREQUAL "" OR "${EXPECT}" STREQUAL "")
  message(FATAL_ERROR "COMMAND and EXPECT must be given")
endif()
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output has no line matching \"${EXPECT}\": the check did not run")
endif()
