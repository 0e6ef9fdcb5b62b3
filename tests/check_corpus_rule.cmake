# The rule of cmake/corpus.cmake for HL7_CORPUS_DIR, case by case, through
# its script form (which prints the folder the build would take). The file
# is copied into a scratch checkout, WORK_DIR/checkout/cmake/, so that the
# folder beside that checkout, WORK_DIR/shared/corpus, can be made and taken
# away; no case looks at the real checkout's surroundings.
# Run as: cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<.../corpus-rule> -P check_corpus_rule.cmake
cmake_minimum_required(VERSION 3.25)  # empty list elements are kept
if(NOT WORK_DIR MATCHES "/corpus-rule$")
  message(FATAL_ERROR "WORK_DIR must be a scratch folder named corpus-rule, not \"${WORK_DIR}\"")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/checkout/cmake ${WORK_DIR}/other)
file(COPY ${SOURCE_DIR}/cmake/corpus.cmake DESTINATION ${WORK_DIR}/checkout/cmake)
set(beside ${WORK_DIR}/shared/corpus)
set(other ${WORK_DIR}/other)
set(missing ${WORK_DIR}/missing)

# Each case: whether the folder beside the checkout exists, the -D setting
# and the environment variable ("-" for not set), and the folder printed,
# or "error" for a run that must fail naming the folder it was given.
set(cases
  "no"  "-"        "-"        ""
  "yes" "-"        "-"        "${beside}"
  "yes" ""         "-"        ""
  "yes" "-"        ""         ""
  "no"  "${other}" "-"        "${other}"
  "no"  "-"        "${other}" "${other}"
  "yes" "${other}" "${missing}" "${other}"
  "yes" "${missing}" "-"      "error"
  "no"  "-"        "${missing}" "error")
set(failed FALSE)
set(number 0)
while(cases)
  list(POP_FRONT cases has_beside setting environment expected)
  math(EXPR number "${number} + 1")
  if(has_beside)
    file(MAKE_DIRECTORY ${beside})
  else()
    file(REMOVE_RECURSE ${WORK_DIR}/shared)
  endif()
  set(command ${CMAKE_COMMAND} -E env)
  if(environment STREQUAL "-")
    list(APPEND command --unset=HL7_CORPUS_DIR)
  else()
    list(APPEND command "HL7_CORPUS_DIR=${environment}")
  endif()
  list(APPEND command ${CMAKE_COMMAND})
  if(NOT setting STREQUAL "-")
    list(APPEND command "-DHL7_CORPUS_DIR=${setting}")
  endif()
  list(APPEND command -P ${WORK_DIR}/checkout/cmake/corpus.cmake)
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE printed ERROR_VARIABLE errors
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(case "case ${number} (beside: ${has_beside}, -D: \"${setting}\", environment: \"${environment}\")")
  if(expected STREQUAL "error")
    string(REPLACE "\n  " " " errors "${errors}")
    if(result EQUAL 0 OR NOT errors MATCHES "no folder ${missing}")
      message(SEND_ERROR "${case}: expected a failure naming ${missing}, got status ${result}, "
                         "printed \"${printed}\", errors: ${errors}")
      set(failed TRUE)
    endif()
  elseif(NOT result EQUAL 0 OR NOT printed STREQUAL expected)
    message(SEND_ERROR "${case}: expected \"${expected}\", got status ${result}, "
                       "printed \"${printed}\" ${errors}")
    set(failed TRUE)
  endif()
endwhile()
file(REMOVE_RECURSE ${WORK_DIR})
if(failed)
  message(FATAL_ERROR "cmake/corpus.cmake does not follow its rule")
endif()
message(STATUS "cmake/corpus.cmake: ${number} cases as the rule says")
