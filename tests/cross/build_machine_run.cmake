# Runs a program of the build machine's own build, brought up to date first,
# and writes its output to OUT: the reference a cross or Windows build is
# compared with.
#   cmake -DSOURCE=<source> -DREFERENCE_BUILD=<build> -DTARGET=<program>
#         "-DARGS=a;b" -DOUT=<file> -P build_machine_run.cmake
# REFERENCE_BUILD is the default preset's tree; it is configured first when
# it does not exist yet.
foreach(name SOURCE REFERENCE_BUILD TARGET OUT)
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "${name} must be given")
  endif()
endforeach()
if(NOT EXISTS "${REFERENCE_BUILD}/CMakeCache.txt")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset default WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the build machine's build in ${REFERENCE_BUILD} failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${REFERENCE_BUILD}" --target ${TARGET}
                OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building ${TARGET} in ${REFERENCE_BUILD} failed:\n${log}")
endif()
execute_process(COMMAND "${REFERENCE_BUILD}/bin/${TARGET}" ${ARGS} OUTPUT_FILE "${OUT}" ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${REFERENCE_BUILD}/bin/${TARGET}: exit status ${rc}: ${err}")
endif()
message("${err}${REFERENCE_BUILD}/bin/${TARGET} wrote ${OUT}")
