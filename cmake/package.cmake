# CPack packages of the reader module (docs/packaging.md has the commands):
#   64-bit Linux   hl7reader_<version>_amd64.deb and hl7reader-<version>-Linux.tar.gz
#   32-bit Linux   hl7reader_<version>_i386.deb (build with cmake/linux-i686.cmake)
#   Windows        hl7reader-<version>-win64.zip / -win32.zip (mingw-w64 builds)
# Each package holds the same tree that cmake --install writes.

set(CPACK_PACKAGE_NAME hl7reader)
set(CPACK_PACKAGE_VENDOR "hl7reader project")
set(HL7READER_PACKAGE_CONTACT "hl7reader developers <hl7reader@localhost>" CACHE STRING
    "Maintainer named in the packages (Name <address>)")
set(CPACK_PACKAGE_CONTACT "${HL7READER_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A reader module that a document-filtering host loads at run time to turn HL7 v2 message files into a binary token stream, document properties and a character-set code. The package holds the module, its public C header (host ABI), the hl7dump command-line host, a CMake package and a pkg-config file.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

# 32-bit x86 builds on a 64-bit Debian host (the -m32 toolchain sets no
# CMAKE_SYSTEM_NAME, so CMake sees the host processor): left alone, CPack
# asks dpkg for the host's architecture and labels the package amd64.
set(_hl7_deb_arch "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(_hl7_deb_arch i386)
endif()
set(HL7READER_DEB_ARCHITECTURE "${_hl7_deb_arch}" CACHE STRING
    "Debian architecture of the .deb (empty: ask dpkg)")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPACK_SYSTEM_NAME defaults to win32 / win64 by pointer size.
elseif(HL7READER_DEB_ARCHITECTURE STREQUAL "i386")
  set(CPACK_GENERATOR DEB)
  set(CPACK_SYSTEM_NAME Linux-i386)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

# ---- Debian package ---------------------------------------------------------
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # hl7reader_0.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
if(HL7READER_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HL7READER_DEB_ARCHITECTURE})
endif()
if(HL7READER_DEB_ARCHITECTURE STREQUAL "i386" AND NOT CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  # dpkg-shlibdeps on a 64-bit host maps the 32-bit libraries to the
  # lib32* multilib packages, which an i386 system does not have. The i386
  # package depends on the i386 runtime by name instead, at the versions
  # the module was built against (a safe lower bound).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(_hl7_depends "")
  foreach(_hl7_pkg libc6 libgcc-s1 libstdc++6)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${_hl7_pkg}
      OUTPUT_VARIABLE _hl7_pkg_version RESULT_VARIABLE _hl7_rc ERROR_QUIET)
    # Upstream part only: 2.36-9+deb12u4 -> 2.36, 12.2.0-14 -> 12.2.0
    string(REGEX REPLACE "^([0-9]+:)?([^-+~]+).*$" "\\2" _hl7_pkg_version "${_hl7_pkg_version}")
    if(_hl7_rc EQUAL 0 AND _hl7_pkg_version MATCHES "^[0-9]")
      list(APPEND _hl7_depends "${_hl7_pkg} (>= ${_hl7_pkg_version})")
    else()
      list(APPEND _hl7_depends "${_hl7_pkg}")
    endif()
  endforeach()
  list(JOIN _hl7_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# ---- Archives ---------------------------------------------------------------
# File names: <name>-<version>-<CPACK_SYSTEM_NAME>.tar.gz / .zip
set(CPACK_SOURCE_GENERATOR "")
# Staging and packages stay in the build tree, wherever cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

include(CPack)
