# The optional folder of real HL7 v2 files that some tests read besides the
# fixtures: the corpus test, the heap sweep, hl7dump's and the Python
# package's tests, the web tests, and the fuzz seeds of
# scripts/ci-hardening.sh. The rule, here alone:
#   - HL7_CORPUS_DIR set (-D, or the environment variable of that name at
#     the first configure): that folder, which must exist; empty for none;
#   - otherwise the corpus beside the checkout (../shared/corpus) when it
#     exists, else none.
# With none, the tests that read it report themselves skipped and say why.
# The top-level CMakeLists.txt includes this file and passes HL7_CORPUS_DIR
# on (compile definitions, the tests' environment); a script runs
# `cmake -P cmake/corpus.cmake`, which prints the folder (an empty line for
# none) by the same rule.
get_filename_component(_hl7_corpus_beside ${CMAKE_CURRENT_LIST_DIR}/../../shared/corpus ABSOLUTE)
# A cached value that an earlier configure took from the default (kept in
# _HL7_CORPUS_DEFAULT, or the folder beside the checkout itself) follows the
# default: a corpus put beside the checkout later is found, one taken away
# is left out.
if(DEFINED HL7_CORPUS_DIR AND NOT HL7_CORPUS_DIR STREQUAL _hl7_corpus_beside
   AND NOT (DEFINED _HL7_CORPUS_DEFAULT AND HL7_CORPUS_DIR STREQUAL _HL7_CORPUS_DEFAULT))
  set(_hl7_corpus_given "${HL7_CORPUS_DIR}")
elseif(NOT DEFINED HL7_CORPUS_DIR AND DEFINED ENV{HL7_CORPUS_DIR})
  set(_hl7_corpus_given "$ENV{HL7_CORPUS_DIR}")
endif()
if(DEFINED _hl7_corpus_given)
  set(_hl7_corpus "${_hl7_corpus_given}")
  if(NOT _hl7_corpus STREQUAL "")
    get_filename_component(_hl7_corpus "${_hl7_corpus}" ABSOLUTE)
    if(NOT IS_DIRECTORY "${_hl7_corpus}")
      message(FATAL_ERROR "HL7_CORPUS_DIR: no folder ${_hl7_corpus} (name an existing folder of HL7 files, "
                          "or set it empty to skip the corpus tests)")
    endif()
  endif()
elseif(IS_DIRECTORY ${_hl7_corpus_beside})
  set(_hl7_corpus ${_hl7_corpus_beside})
else()
  set(_hl7_corpus "")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_hl7_corpus}")
  return()
endif()
if(DEFINED _hl7_corpus_given)
  unset(_HL7_CORPUS_DEFAULT CACHE)
else()
  set(_HL7_CORPUS_DEFAULT "${_hl7_corpus}" CACHE INTERNAL "")
endif()
set(HL7_CORPUS_DIR "${_hl7_corpus}" CACHE PATH
    "Real HL7 v2 files for the corpus tests (cmake/corpus.cmake: ../shared/corpus when it exists; empty: none)"
    FORCE)
if(HL7_CORPUS_DIR STREQUAL "" AND DEFINED _hl7_corpus_given)
  message(STATUS "Corpus tests: skipped, HL7_CORPUS_DIR is empty")
elseif(HL7_CORPUS_DIR STREQUAL "")
  message(STATUS "Corpus tests: skipped, no HL7_CORPUS_DIR and no ${_hl7_corpus_beside}")
else()
  message(STATUS "Corpus tests: ${HL7_CORPUS_DIR}")
endif()
