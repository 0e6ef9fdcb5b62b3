# CPack packages of the reader module (docs/packaging.md has the commands):
#   64-bit Linux   three .debs, one per install component (below), and
#                  hl7reader-<version>-Linux.tar.gz
#   32-bit Linux   the three .debs for i386 (build with cmake/linux-i686.cmake)
#   cross builds   the three .debs for <arch> (arm64, s390x)
#   Windows        hl7reader-<version>-win64.zip / -win32.zip (mingw-w64 builds)
# The .debs together, like each archive, hold the same tree that
# cmake --install writes:
#   libhl7reader_<version>_<arch>.deb      component runtime: the module
#   libhl7reader-dev_<version>_<arch>.deb  component development: header,
#                                          CMake and pkg-config files, guides
#   hl7dump_<version>_<arch>.deb           component tools: hl7dump, its manual
#   python3-hl7reader_<version>_all.deb    component python: the Python package
#                                          and hl7reader-convert (builds for
#                                          the build machine only)
# so that a host that only loads the module needs nothing but the C library.

set(CPACK_PACKAGE_NAME hl7reader)
set(CPACK_PACKAGE_VENDOR "hl7reader project")
# The maintainer named in the packages, their changelog and the copyright
# file, "Name <address>":
#   -DHL7READER_PACKAGE_CONTACT="Jane Doe <jane@example.org>"
# (the package presets take it from the environment, HL7READER_MAINTAINER).
# A release build (-DHL7READER_RELEASE=ON, or HL7READER_RELEASE=ON for the
# presets) stops without one. A local build falls back to Debian's
# DEBFULLNAME and DEBEMAIL, else to a name that says what the package is: a
# local build, with an address under .invalid, which no mail reaches.
set(HL7READER_PACKAGE_CONTACT "" CACHE STRING "Maintainer named in the packages (Name <address>)")
option(HL7READER_RELEASE "A release build: the maintainer must be given" OFF)
set(HL7READER_MAINTAINER "${HL7READER_PACKAGE_CONTACT}")
if(NOT HL7READER_MAINTAINER)
  if(HL7READER_RELEASE)
    message(FATAL_ERROR "A release build names its maintainer: "
                        "-DHL7READER_PACKAGE_CONTACT=\"Name <address>\" (or HL7READER_MAINTAINER for the presets)")
  elseif(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
    set(HL7READER_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(HL7READER_MAINTAINER "hl7reader local build <local-build@hl7reader.invalid>")
  endif()
endif()
if(NOT HL7READER_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<> @]+@[^<> @]+\\.[^<> @.]+>$")
  message(FATAL_ERROR "The maintainer must read \"Name <address>\", with a domain, "
                      "not \"${HL7READER_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${HL7READER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

# The Debian architecture of the package. Left alone, CPack asks dpkg, which
# names the build machine's: wrong for 32-bit x86 builds on a 64-bit host
# (the -m32 toolchain sets no CMAKE_SYSTEM_NAME, so CMake sees the host
# processor) and for cross builds.
set(_hl7_deb_arch "")
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(_hl7_deb_arch i386)
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(_hl7_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(s390x|x86_64)$")
    string(REPLACE x86_64 amd64 _hl7_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
set(HL7READER_DEB_ARCHITECTURE "${_hl7_deb_arch}" CACHE STRING
    "Debian architecture of the .deb (empty: ask dpkg)")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _hl7_build_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(_hl7_foreign_deb FALSE)
if(HL7READER_DEB_ARCHITECTURE AND _hl7_build_arch AND NOT HL7READER_DEB_ARCHITECTURE STREQUAL _hl7_build_arch)
  set(_hl7_foreign_deb TRUE)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPACK_SYSTEM_NAME defaults to win32 / win64 by pointer size.
elseif(_hl7_foreign_deb OR HL7READER_DEB_ARCHITECTURE STREQUAL "i386")
  set(CPACK_GENERATOR DEB)
  set(CPACK_SYSTEM_NAME Linux-${HL7READER_DEB_ARCHITECTURE})
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

# ---- The Python package --------------------------------------------------------
# python3-hl7reader holds the same files on every architecture
# (Architecture: all), so it is built once, with the packages of the build
# machine: not by the 32-bit, cross or Windows builds. It needs hl7dump.
option(HL7READER_PYTHON_PACKAGE "Install the hl7reader Python package and make python3-hl7reader"
       ON)
set(_hl7_python_package FALSE)
if(HL7READER_PYTHON_PACKAGE AND TARGET hl7dump AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND NOT _hl7_foreign_deb AND NOT (CMAKE_CROSSCOMPILING AND NOT HL7READER_DEB_ARCHITECTURE))
  set(_hl7_python_package TRUE)
  include(${CMAKE_CURRENT_LIST_DIR}/python_package.cmake)
endif()

# ---- Debian packages ----------------------------------------------------------
# One .deb per install component; the archives stay whole (CPack's archive
# generators install every component at once unless told otherwise).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET hl7dump)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(_hl7_python_package)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # libhl7reader_0.1.0_amd64.deb, ...
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${HL7READER_RUNTIME_PACKAGE_NAME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${HL7READER_DEVELOPMENT_PACKAGE_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${HL7READER_TOOLS_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# Each package's own description: its summary, then lines of at most 80
# characters (CPack puts the leading space in front of each, " ." for an
# empty one). The project's summary is kept out of them when cpack starts
# (hl7reader_cpack_project.cmake below), or CPack would put it in front of
# every one.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[HL7 v2 reader module for document-filtering hosts
A reader module that a document-filtering host loads at run time to turn
HL7 v2 message files into a binary token stream, a list of document
properties and a character-set code. It exports one entry point,
hl7GetReaderInterface, and needs nothing but the C library.

This package holds the module. A host that loads it needs this package
alone.]])
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [[development files for hosts of the hl7reader module
What a document-filtering host that loads the hl7reader module is built
with: the public C header of the host interface, a CMake package
(find_package(hl7reader)), a pkg-config file, the host integration guide,
and an example host in C with sample documents and their expected output.]])
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [[show what the hl7reader module makes of HL7 v2 files
hl7dump is a command-line host: it loads the hl7reader module as a
document-filtering host does and prints what the module makes of HL7 v2
message files, as text, JSON, XML or the raw token records, with the
document properties and the character set. It reads files, whole
directories, gzip data and standard input, several files at once.]])
# The development files and hl7dump ask for the module of the very same
# version: libhl7reader (= <version>), written by CPack from the package
# version; the Python package asks for hl7dump of that version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
if(_hl7_python_package)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${HL7READER_PYTHON_PACKAGE_NAME})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_COMPONENT_PYTHON_DEPENDS tools)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${HL7READER_PYTHON_MINIMUM})")
  # The conversion, read_hl7 and properties_frame run on Dask (the
  # package's "dask" extra); hl7reader.hl7dump alone needs neither.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-distributed, python3-pandas")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION [[convert HL7 v2 archives with hl7dump on a Dask cluster
The Python package hl7reader runs hl7dump, the command-line host of the
hl7reader module, over batches of HL7 v2 files on a Dask cluster:
read_hl7 gives a Dask bag of hl7dump's JSON objects, properties_frame a
Dask dataframe of the document properties, and convert, also the command
hl7reader-convert, writes JSON Lines partitions and a manifest, and can be
run again to convert what is new or was not finished.

The data is the module's rendering for a filter host: only the segment
kinds it renders, fields cut at 250 bytes, escape sequences dropped,
components joined with spaces.]])
  # The package byte-compiles its modules when it is set up and removes
  # what Python compiled when it goes (cmake/deb_python_scripts/), as Debian's
  # Python packages do, so that dpkg -r leaves no __pycache__ behind.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${HL7READER_DEB_PYTHON_SCRIPTS})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
if(HL7READER_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HL7READER_DEB_ARCHITECTURE})
endif()
# What cpack does for each generator when it starts
# (hl7reader_cpack_project.cmake): no project summary in front of the
# package descriptions (above), the kind of pkg-config file
# (install.cmake: relocatable in the archives, the install prefix in the
# .debs), and for a .deb of another architecture its dependencies.
set(_hl7_cpack_project [[
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(ENV{HL7READER_PC_RELOCATABLE} "")
else()
  set(ENV{HL7READER_PC_RELOCATABLE} 1)
endif()
]])
if(_hl7_foreign_deb)
  # A package for another architecture than the build machine's: CPack's
  # dpkg-shlibdeps run finds the target's libraries in packages of the build
  # machine (amd64 multilib ones such as libc6-i386 and lib32stdc++6, or
  # cross ones such as libc6-arm64-cross), or not at all. The package
  # therefore runs dpkg-shlibdeps itself when cpack starts
  # (deb_depends.cmake), for each component's ELF files, with the cross
  # sysroot's libraries in its search, and names the target architecture's
  # package of each library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(HL7_DEB_SEARCH_DIRS "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib)
    set(HL7_DEB_SEARCH_DIRS /usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib)
  endif()
  # The ELF files of each component's package.
  set(_hl7_elf_files "set(HL7_DEB_ELF_FILES_RUNTIME \"$<TARGET_FILE:hl7reader>\")\n")
  if(TARGET hl7dump)
    string(APPEND _hl7_elf_files "set(HL7_DEB_ELF_FILES_TOOLS \"$<TARGET_FILE:hl7dump>\")\n")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/hl7reader_deb_files.cmake
       CONTENT "${_hl7_elf_files}set(HL7_DEB_COMPONENTS \"${CPACK_COMPONENTS_ALL}\")
set(HL7_DEB_ARCH \"${HL7READER_DEB_ARCHITECTURE}\")
set(HL7_DEB_SEARCH_DIRS \"${HL7_DEB_SEARCH_DIRS}\")\n")
  string(APPEND _hl7_cpack_project
    "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
    "  include(\"${CMAKE_BINARY_DIR}/hl7reader_deb_files.cmake\")\n"
    "  include(\"${CMAKE_CURRENT_LIST_DIR}/deb_depends.cmake\")\n"
    "endif()\n")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/hl7reader_cpack_project.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "${_hl7_cpack_project}")

# The module's package runs ldconfig by trigger, with no maintainer script:
# CPack writes a postinst and a postrm that call ldconfig for a library
# under /usr/lib, which keeps the package in dpkg's "config-files" state
# after dpkg -r. deb_ldconfig_trigger.cmake rebuilds that .deb with a
# triggers file instead, once cpack has made it.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_ldconfig_trigger.cmake)
set(CPACK_HL7_LDCONFIG_PACKAGE ${HL7READER_RUNTIME_PACKAGE_NAME})

# ---- Archives ---------------------------------------------------------------
# File names: <name>-<version>-<CPACK_SYSTEM_NAME>.tar.gz / .zip
set(CPACK_SOURCE_GENERATOR "")
# Staging and packages stay in the build tree, wherever cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)

include(CPack)
