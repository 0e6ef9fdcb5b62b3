# Runs COMMAND (a ;-list; NAME names it in the summary line) once, shows its output, and fails unless it exits 0
# and GoogleTest reports at least one passed test and no failed one.
# EXPECT (optional): a regular expression the output must match, the line by
# which a check says it was made.
# LISTING (optional): a file with the build machine's listing of the same
# tests (--gtest_list_tests, unfiltered). With a negative --gtest_filter=-A:B
# in COMMAND, the listing must name A and B, and every other test it lists
# must have run: no test is lost on this target, compiled out or silently
# not run.
if(NOT COMMAND)
  message(FATAL_ERROR "COMMAND not given")
endif()
if(LISTING)
  set(filter "")
  foreach(arg IN LISTS COMMAND)
    if(arg MATCHES "^--gtest_filter=-(.*)$")
      set(filter "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(READ "${LISTING}" listing)
  # Suites start a line, their tests follow indented: "Suite." then "  Name".
  string(REGEX MATCHALL "(^|\n)  [^ \n][^\n]*" listed "${listing}")
  list(LENGTH listed listed_count)
  string(REPLACE ":" ";" left_out "${filter}")
  list(LENGTH left_out left_out_count)
  foreach(name IN LISTS left_out)
    string(REGEX MATCH "^([^.]+\\.)(.*)$" parts "${name}")
    if(NOT listing MATCHES "(^|\n)${CMAKE_MATCH_1}[^\n]*\n(  [^\n]*\n)*  ${CMAKE_MATCH_2}(\n|  )")
      message(FATAL_ERROR "the filter leaves out ${name}, which the build machine's ${NAME} does not list")
    endif()
  endforeach()
  math(EXPR should_run "${listed_count} - ${left_out_count}")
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
if(EXPECT AND NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output has no line matching \"${EXPECT}\": the check did not run")
endif()
message("whole-binary run of ${NAME}: ${ran} tests ran (${count} passed, ${skipped} skipped)")
if(DEFINED should_run)
  if(NOT ran EQUAL should_run)
    message(FATAL_ERROR "${ran} tests ran; the build machine's ${NAME} lists ${listed_count}, "
                        "of which the filter leaves out ${left_out_count}")
  endif()
  message("every test the build machine's ${NAME} lists ran but the ${left_out_count} the filter leaves out")
endif()
