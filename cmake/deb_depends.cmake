# Included by cpack (CPACK_PROJECT_CONFIG_FILE) for .debs whose architecture
# (HL7_DEB_ARCH) is not the build machine's: for each component in
# HL7_DEB_COMPONENTS that has ELF files (HL7_DEB_ELF_FILES_<COMPONENT>: the
# module, hl7dump, as built), runs dpkg-shlibdeps on them, searching also
# HL7_DEB_SEARCH_DIRS (a cross sysroot), and sets
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS from its answer, with each package
# of the build machine replaced by the target architecture's package of the
# same library:
#   amd64 multilib      libc6-i386, lib32gcc-s1, lib32stdc++6, lib32z1
#   cross               libc6-arm64-cross, libstdc++6:arm64, ...
# A library that no installed package provides stops the packaging.
find_program(_hl7_shlibdeps dpkg-shlibdeps)
if(NOT _hl7_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (dpkg-dev) is needed to compute the package dependencies")
endif()
foreach(_hl7_component IN LISTS HL7_DEB_COMPONENTS)
  string(TOUPPER ${_hl7_component} _hl7_upper)
  set(_hl7_elf_files "${HL7_DEB_ELF_FILES_${_hl7_upper}}")
  if(NOT _hl7_elf_files)
    continue()
  endif()
  set(_hl7_depends_var CPACK_DEBIAN_${_hl7_upper}_PACKAGE_DEPENDS)
  set(_hl7_dir ${CPACK_PACKAGE_DIRECTORY}/hl7reader-shlibdeps)
  file(REMOVE_RECURSE ${_hl7_dir})
  file(MAKE_DIRECTORY ${_hl7_dir}/debian)
  file(WRITE ${_hl7_dir}/debian/control "")
  set(_hl7_args)
  foreach(_hl7_search IN LISTS HL7_DEB_SEARCH_DIRS)
    list(APPEND _hl7_args "-l${_hl7_search}")
  endforeach()
  foreach(_hl7_file IN LISTS _hl7_elf_files)
    list(APPEND _hl7_args "-e${_hl7_file}")
  endforeach()
  execute_process(COMMAND ${_hl7_shlibdeps} -O ${_hl7_args}
    WORKING_DIRECTORY ${_hl7_dir}
    OUTPUT_VARIABLE _hl7_out ERROR_VARIABLE _hl7_err RESULT_VARIABLE _hl7_rc)
  if(NOT _hl7_rc EQUAL 0 OR NOT _hl7_out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${_hl7_rc}):\n${_hl7_err}")
  endif()
  string(REPLACE ", " ";" _hl7_found "${CMAKE_MATCH_1}")

  set(_hl7_depends "")
  foreach(_hl7_entry IN LISTS _hl7_found)
    if(NOT _hl7_entry MATCHES "^([^ (]+)( \\(([^)]*)\\))?$")
      message(FATAL_ERROR "dpkg-shlibdeps gave a dependency this script does not read: ${_hl7_entry}")
    endif()
    set(_hl7_package "${CMAKE_MATCH_1}")
    set(_hl7_version "${CMAKE_MATCH_3}")
    set(_hl7_provider "${_hl7_package}")
    # The target architecture's name of the package.
    string(REGEX REPLACE ":${HL7_DEB_ARCH}$" "" _hl7_package "${_hl7_package}")
    string(REGEX REPLACE "-${HL7_DEB_ARCH}-cross$" "" _hl7_package "${_hl7_package}")
    if(HL7_DEB_ARCH STREQUAL "i386")
      foreach(_hl7_pair "libc6-i386=libc6" "lib32gcc-s1=libgcc-s1" "lib32stdc++6=libstdc++6" "lib32z1=zlib1g")
        string(REPLACE "=" ";" _hl7_pair "${_hl7_pair}")
        list(GET _hl7_pair 0 _hl7_from)
        list(GET _hl7_pair 1 _hl7_to)
        if(_hl7_package STREQUAL _hl7_from)
          set(_hl7_package "${_hl7_to}")
        endif()
      endforeach()
    endif()
    if(_hl7_package MATCHES "^lib32|-i386$|-cross$|:")
      message(FATAL_ERROR "no ${HL7_DEB_ARCH} package is known for ${_hl7_provider}")
    endif()
    # A library whose shlibs name no version (the cross packages' libstdc++6)
    # is asked for at the upstream version of the package it was built
    # against.
    if(NOT _hl7_version)
      set(_hl7_installed "")
      foreach(_hl7_candidate "${_hl7_provider}" "${_hl7_package}-${HL7_DEB_ARCH}-cross" "${_hl7_package}:${HL7_DEB_ARCH}")
        execute_process(COMMAND dpkg-query -W -f=\${Version} ${_hl7_candidate}
          OUTPUT_VARIABLE _hl7_candidate_version RESULT_VARIABLE _hl7_rc ERROR_QUIET)
        if(_hl7_rc EQUAL 0 AND _hl7_candidate_version MATCHES "^[0-9]")
          string(REGEX REPLACE "^([0-9]+:)?([^-+~]+).*$" "\\2" _hl7_installed "${_hl7_candidate_version}")
          break()
        endif()
      endforeach()
      if(NOT _hl7_installed)
        message(FATAL_ERROR "no version is known for ${_hl7_provider}")
      endif()
      set(_hl7_version ">= ${_hl7_installed}")
    endif()
    list(APPEND _hl7_depends "${_hl7_package} (${_hl7_version})")
  endforeach()
  list(JOIN _hl7_depends ", " ${_hl7_depends_var})
  message(STATUS "${HL7_DEB_ARCH} dependencies of the ${_hl7_component} package from dpkg-shlibdeps: ${${_hl7_depends_var}}")
endforeach()
