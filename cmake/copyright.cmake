# share/doc/<package>/copyright, where Debian looks for a package's copyright
# and licence: one for each install component (libhl7reader, libhl7reader-dev,
# hl7dump, python3-hl7reader), installed by cmake --install and in every package; the Windows
# archive has one, share/doc/hl7reader/copyright. Who holds
# the copyright and under which licence the files go out is the
# distributor's to state at configure time:
#   -DHL7READER_COPYRIGHT_HOLDER="Example Health Ltd" -DHL7READER_COPYRIGHT_YEARS=2026
#   -DHL7READER_LICENSE_NAME=... -DHL7READER_LICENSE_FILE=path/to/licence.txt
# Without a licence file the copyright file says that no licence is granted.
set(HL7READER_COPYRIGHT_HOLDER "the hl7reader developers" CACHE STRING
    "Copyright holder named in the copyright file")
set(HL7READER_COPYRIGHT_YEARS "2026" CACHE STRING "Years named in the copyright file")
set(HL7READER_LICENSE_NAME "" CACHE STRING
    "Short name of the licence; empty: proprietary, or none when no licence file is given")
set(HL7READER_LICENSE_FILE "" CACHE FILEPATH "Text of the licence, quoted in full in the copyright file")

if(HL7READER_LICENSE_FILE)
  if(NOT EXISTS "${HL7READER_LICENSE_FILE}")
    message(FATAL_ERROR "HL7READER_LICENSE_FILE: no file ${HL7READER_LICENSE_FILE}")
  endif()
  file(READ "${HL7READER_LICENSE_FILE}" HL7READER_LICENSE_TEXT)
  set(_hl7_license_name "${HL7READER_LICENSE_NAME}")
else()
  set(HL7READER_LICENSE_TEXT [[All rights reserved. This file grants no licence to copy, modify or
redistribute the software; those terms are the ones agreed with the
copyright holder.
]])
  set(_hl7_license_name "proprietary")
endif()
if(NOT _hl7_license_name)
  set(_hl7_license_name "see below")
endif()
set(HL7READER_LICENSE_LABEL "${_hl7_license_name}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)

# share/doc/<package>/changelog.gz, which Debian asks of every package: the
# releases, newest first, in Debian's changelog form (cmake/changelog.in,
# written by hand). Its newest entry must be this version, so that no
# release goes out without one; each entry is signed by the maintainer who
# builds the packages. Gzipped with -9n, as Debian installs it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog.in _hl7_changelog_top LIMIT_COUNT 1)
if(NOT _hl7_changelog_top MATCHES "^hl7reader \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/changelog.in has no entry for ${PROJECT_VERSION} at the top: ${_hl7_changelog_top}")
endif()
set(HL7READER_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${HL7READER_CHANGELOG} @ONLY)
if(NOT WIN32)
  find_program(HL7_GZIP gzip REQUIRED)
  execute_process(COMMAND ${HL7_GZIP} -9nf ${HL7READER_CHANGELOG} RESULT_VARIABLE _hl7_rc)
  if(NOT _hl7_rc EQUAL 0)
    message(FATAL_ERROR "gzip ${HL7READER_CHANGELOG} failed (${_hl7_rc})")
  endif()
endif()
set(_hl7_copyright_components runtime development)
if(TARGET hl7dump)
  list(APPEND _hl7_copyright_components tools)
endif()
if(_hl7_python_package)
  list(APPEND _hl7_copyright_components python)
endif()
set(_hl7_copyright_dirs "")
foreach(_hl7_component IN LISTS _hl7_copyright_components)
  string(TOUPPER ${_hl7_component} _hl7_upper)
  if(NOT HL7READER_${_hl7_upper}_DOCDIR IN_LIST _hl7_copyright_dirs)
    list(APPEND _hl7_copyright_dirs ${HL7READER_${_hl7_upper}_DOCDIR})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
      DESTINATION ${HL7READER_${_hl7_upper}_DOCDIR} COMPONENT ${_hl7_component})
    if(NOT WIN32)
      install(FILES ${HL7READER_CHANGELOG}.gz
        DESTINATION ${HL7READER_${_hl7_upper}_DOCDIR} COMPONENT ${_hl7_component})
    endif()
  endif()
endforeach()
