# Included by cpack (CPACK_PROJECT_CONFIG_FILE) for the i386 .deb built on a
# 64-bit machine: runs dpkg-shlibdeps on the module and hl7dump as built
# (HL7_DEB_ELF_FILES) and sets CPACK_DEBIAN_PACKAGE_DEPENDS from its answer,
# with each amd64 multilib package replaced by the i386 package of the same
# library. A library that no installed package provides stops the packaging.
find_program(_hl7_shlibdeps dpkg-shlibdeps)
if(NOT _hl7_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (dpkg-dev) is needed to compute the package dependencies")
endif()
set(_hl7_dir ${CPACK_TOPLEVEL_DIRECTORY}/hl7reader-shlibdeps)
if(NOT CPACK_TOPLEVEL_DIRECTORY)
  set(_hl7_dir ${CPACK_PACKAGE_DIRECTORY}/hl7reader-shlibdeps)
endif()
file(REMOVE_RECURSE ${_hl7_dir})
file(MAKE_DIRECTORY ${_hl7_dir}/debian)
file(WRITE ${_hl7_dir}/debian/control "")
set(_hl7_args)
foreach(_hl7_file IN LISTS HL7_DEB_ELF_FILES)
  list(APPEND _hl7_args "-e${_hl7_file}")
endforeach()
execute_process(COMMAND ${_hl7_shlibdeps} -O ${_hl7_args}
  WORKING_DIRECTORY ${_hl7_dir}
  OUTPUT_VARIABLE _hl7_out ERROR_VARIABLE _hl7_err RESULT_VARIABLE _hl7_rc)
if(NOT _hl7_rc EQUAL 0 OR NOT _hl7_out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${_hl7_rc}):\n${_hl7_err}")
endif()
set(_hl7_depends "${CMAKE_MATCH_1}")
# amd64 multilib package -> the i386 package of the same library
foreach(_hl7_pair "libc6-i386=libc6" "lib32gcc-s1=libgcc-s1" "lib32stdc\\+\\+6=libstdc++6" "lib32z1=zlib1g")
  string(REPLACE "=" ";" _hl7_pair "${_hl7_pair}")
  list(GET _hl7_pair 0 _hl7_from)
  list(GET _hl7_pair 1 _hl7_to)
  string(REGEX REPLACE "(^|[ ,|])${_hl7_from}( |,|$)" "\\1${_hl7_to}\\2" _hl7_depends "${_hl7_depends}")
endforeach()
if(_hl7_depends MATCHES "(^|[ ,|])lib32|-i386( |,|$)")
  message(FATAL_ERROR "no i386 package is known for a multilib dependency: ${_hl7_depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_hl7_depends}")
message(STATUS "i386 package dependencies from dpkg-shlibdeps: ${_hl7_depends}")
