# Runs COMMAND (a ;-list; NAME names it in the summary line) once, shows its output, and fails unless it exits 0
# and GoogleTest reports at least one passed test and no failed one.
if(NOT COMMAND)
  message(FATAL_ERROR "COMMAND not given")
endif()
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# wine now and then fails to start a large binary at all on a loaded
# machine ("Application could not be started ... ShellExecuteEx failed"),
# before any test runs; the same binary starts on the next try. Only that
# failure is tried again, once: a binary that ran and failed stays failed.
if(NOT rc EQUAL 0 AND NOT out MATCHES "\\[==========\\]" AND "${out}${err}" MATCHES "Application could not be started")
  message("${out}${err}")
  message("the emulator could not start ${NAME}; trying once more")
  execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
message("${out}")
if(err)
  message("${err}")
endif()
string(REGEX MATCH "\\[  PASSED  \\] ([0-9]+) tests?\\." passed "${out}")
set(count "${CMAKE_MATCH_1}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT passed OR count EQUAL 0)
  message(FATAL_ERROR "no GoogleTest test ran: the binary produced no result")
endif()
# Tests that skip themselves (the corpus test when the corpus is absent) ran
# too: they count toward the number compared with the native build.
set(skipped 0)
if(out MATCHES "\\[  SKIPPED \\] ([0-9]+) tests?,")
  set(skipped "${CMAKE_MATCH_1}")
endif()
math(EXPR ran "${count} + ${skipped}")
if(out MATCHES "\\[  FAILED  \\]")
  message(FATAL_ERROR "failed tests")
endif()
set(filter "")
foreach(arg IN LISTS COMMAND)
  if(arg MATCHES "^--gtest_filter=(.*)$")
    set(filter " with filter ${CMAKE_MATCH_1}")
  endif()
endforeach()
message("whole-binary run of ${NAME}: ${ran} tests ran (${count} passed, ${skipped} skipped)${filter}")
