# Tests of the Python package in python/ (hl7reader: batches, convert on a
# local Dask cluster, the command line, a running cluster whose workers are
# killed, the installed package) against the
# built hl7dump, run by pytest. Dask is Debian's python3-distributed, which
# only the system's interpreter imports, so the interpreter is the first of
# these that has pytest and Dask; without Dask the cluster tests report
# themselves skipped and say why. Only in the plain 64-bit build: the package
# is the same Python everywhere, and hl7dump's own output under the
# sanitizers and on 32 bits is the hl7dump tests' business.
if(NOT TARGET hl7dump OR CMAKE_CROSSCOMPILING OR WIN32 OR HL7_SANITIZE
   OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

find_package(Python3 COMPONENTS Interpreter)
set(HL7_DASK_PYTHON "" CACHE FILEPATH "Python interpreter with pytest and Dask (distributed, pandas) for the Python tests")
set(python_candidates ${HL7_DASK_PYTHON} ${Python3_EXECUTABLE} /usr/bin/python3)
set(python_for_tests "")
foreach(with "pytest, distributed, pandas" "pytest")
  foreach(candidate ${python_candidates})
    execute_process(COMMAND ${candidate} -c "import ${with}"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      set(python_for_tests ${candidate})
      break()
    endif()
  endforeach()
  if(python_for_tests)
    break()
  endif()
endforeach()
if(NOT python_for_tests)
  message(WARNING "No python3 with pytest (Debian: python3-pytest): the Python tests are not added")
  return()
endif()
message(STATUS "Python tests run with ${python_for_tests}")

# One ctest test per group of pytest cases. The cases that wait out a bound
# (a stopped worker, a stuck task: each some seconds of sleeping) are groups
# of their own, so that ctest runs them beside each other and the rest.
# Each entry: NAME|FILE|-k expression (empty: the whole file).
set(python_groups
  "batch|test_batch.py|"
  "convert|test_convert.py|not stuck_outside and not fault_of_the_machine and not full_disk and not interrupt"
  "convert_faults|test_convert.py|fault_of_the_machine or full_disk or interrupt"
  "convert_stuck_one_worker|test_convert.py|stuck_outside and 1-0"
  "convert_stuck_two_workers|test_convert.py|stuck_outside and 2-3"
  "worker_kill|test_worker_kill.py|killed_while"
  "worker_stopped_before|test_worker_kill.py|stopped_worker and before"
  "worker_stopped_during|test_worker_kill.py|stopped_worker and during"
  "package|test_package.py|")
foreach(entry ${python_groups})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 group)
  list(GET entry 1 file)
  list(LENGTH entry fields)
  set(select "")
  if(fields GREATER 2)
    list(GET entry 2 expression)
    if(NOT expression STREQUAL "")
      set(select -k "${expression}")
    endif()
  endif()
  add_test(NAME python_${group}
    COMMAND ${python_for_tests} -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_SOURCE_DIR}/python/${file} ${select}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_${group} PROPERTIES
    ENVIRONMENT "HL7DUMP=$<TARGET_FILE:hl7dump>;HL7_CORPUS_DIR=${HL7_CORPUS_DIR};PYTHONDONTWRITEBYTECODE=1"
    # Every selected case skipped (no Dask): reported as skipped, not passed.
    SKIP_REGULAR_EXPRESSION "^[0-9]+ skipped(, [0-9]+ deselected)? in "
    TIMEOUT 600)
endforeach()
# The groups that spend most of their time waiting for workers and timeouts:
# started first, they wait while the other tests run.
set_tests_properties(python_convert python_convert_stuck_one_worker python_convert_stuck_two_workers
  python_worker_stopped_before python_worker_stopped_during python_package PROPERTIES COST 1000)
