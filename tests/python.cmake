# Tests of the Python package in python/ (read_hl7, properties_frame, convert
# on a local Dask cluster) against the built hl7dump. Dask is Debian's
# python3-distributed, which only the system's interpreter imports, so the
# interpreter is the first of these that has it; without any, the cluster
# group reports itself skipped and says why. Only in the plain 64-bit build:
# the package is the same Python everywhere, and hl7dump's own output under
# the sanitizers and on 32 bits is the hl7dump tests' business.
if(NOT TARGET hl7dump OR CMAKE_CROSSCOMPILING OR WIN32 OR HL7_SANITIZE
   OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()

find_package(Python3 COMPONENTS Interpreter)
set(HL7_DASK_PYTHON "" CACHE FILEPATH "Python interpreter with Dask (distributed, pandas) for the scale-out tests")
if(NOT HL7_DASK_PYTHON)
  foreach(candidate ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import distributed, pandas"
                    RESULT_VARIABLE dask_missing OUTPUT_QUIET ERROR_QUIET)
    if(dask_missing EQUAL 0)
      set(HL7_DASK_PYTHON ${candidate})
      break()
    endif()
  endforeach()
endif()
if(HL7_DASK_PYTHON)
  set(scale_out_python ${HL7_DASK_PYTHON})
  message(STATUS "Scale-out tests run with ${HL7_DASK_PYTHON}")
elseif(Python3_Interpreter_FOUND)
  set(scale_out_python ${Python3_EXECUTABLE})
  message(STATUS "No Python with Dask (python3-distributed, python3-pandas): "
                 "the scale-out cluster tests will be skipped")
else()
  message(WARNING "python3 not found: the scale-out tests are not added")
  return()
endif()

foreach(group Cluster Batches)
  string(TOLOWER ${group} name)
  add_test(NAME scale_out_${name}
    COMMAND ${scale_out_python} ${CMAKE_CURRENT_SOURCE_DIR}/python/test_scale_out.py ${group})
  set_tests_properties(scale_out_${name} PROPERTIES
    ENVIRONMENT "HL7DUMP=$<TARGET_FILE:hl7dump>;HL7_CORPUS_DIR=${HL7_CORPUS_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()
