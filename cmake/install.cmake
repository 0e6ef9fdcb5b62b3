# Install rules, the CMake package, the pkg-config file, the Windows version
# resource and the CPack packages for the reader module.
#
# Installed layout (relative to the install prefix; LIBDIR is
# lib/<multiarch>, e.g. lib/x86_64-linux-gnu, see install_dirs.cmake):
#   component runtime (Debian package libhl7reader):
#   LIBDIR/libhl7reader.so            the module (bin/hl7reader.dll on Windows)
#   share/doc/libhl7reader/copyright
#   component development (libhl7reader-dev):
#   include/hl7reader/host_abi.h      the public C header
#   LIBDIR/cmake/hl7reader/           find_package(hl7reader CONFIG)
#   LIBDIR/pkgconfig/hl7reader.pc     relocatable pkg-config file
#   share/doc/libhl7reader-dev/       copyright, the host integrator's guide and
#                                     the example
#   component tools (hl7dump), when hl7dump is built:
#   bin/hl7dump                       the command-line host
#   share/man/man1/hl7dump.1.gz       its manual (not on Windows), when go-md2man is installed
#   share/doc/hl7dump/copyright
#   component python (python3-hl7reader), in the builds for the build machine
#   (cmake/python_package.cmake):
#   lib/python3/dist-packages/hl7reader/  the Python package, with py.typed
#   bin/hl7reader-convert             its command
#   share/doc/python3-hl7reader/      copyright, README.md, scale-out.md
#
# On Windows the three documentation folders are one, share/doc/hl7reader/.
#
# The module is loaded at run time (dlopen / LoadLibrary); nothing links
# against it, so no import library, soname link or export set is installed.

include(${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake)
include(CMakePackageConfigHelpers)

# The Debian package of each install component (package.cmake). Debian keeps
# a package's copyright and documents in share/doc/<package>/, so on Linux
# each component has that folder of its own; the Windows archive has one.
set(HL7READER_RUNTIME_PACKAGE_NAME libhl7reader)
set(HL7READER_DEVELOPMENT_PACKAGE_NAME libhl7reader-dev)
set(HL7READER_TOOLS_PACKAGE_NAME hl7dump)
foreach(_hl7_component RUNTIME DEVELOPMENT TOOLS)
  if(WIN32)
    set(HL7READER_${_hl7_component}_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/hl7reader)
  else()
    set(HL7READER_${_hl7_component}_DOCDIR
        ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HL7READER_${_hl7_component}_PACKAGE_NAME})
  endif()
endforeach()

set(HL7READER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/hl7reader CACHE STRING
    "Where the CMake package files go, relative to the install prefix")
set(HL7READER_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where hl7reader.pc goes, relative to the install prefix")
mark_as_advanced(HL7READER_INSTALL_CMAKEDIR HL7READER_INSTALL_PKGCONFIGDIR)

# ---- Windows version resource ---------------------------------------------
if(WIN32)
  enable_language(RC)
  set(HL7READER_RC_FILE ${CMAKE_CURRENT_BINARY_DIR}/hl7reader_version.rc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/hl7reader_version.rc.in ${HL7READER_RC_FILE} @ONLY)
  target_sources(hl7reader PRIVATE ${HL7READER_RC_FILE})
endif()

# ---- The module, the header, the tool ---------------------------------------
install(TARGETS hl7reader
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  # The mingw import library is of no use to a host that loads the DLL;
  # it is installed only when the "importlib" component is asked for.
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT importlib EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/include/hl7reader/host_abi.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hl7reader COMPONENT development)

if(TARGET hl7dump)
  install(TARGETS hl7dump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(NOT WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)
  endif()
endif()

# The guides go to the development documents (share/doc/libhl7reader-dev/),
# the example host with its sample documents and hand-written expected
# output to .../examples/.
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-integration.md ${PROJECT_SOURCE_DIR}/docs/packaging.md
  DESTINATION ${HL7READER_DEVELOPMENT_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${HL7READER_DEVELOPMENT_DOCDIR}/examples COMPONENT development
  FILES_MATCHING PATTERN "*.c" PATTERN "CMakeLists.txt" PATTERN "*.hl7" PATTERN "*.expected")

# ---- CMake package ------------------------------------------------------------
# The config file finds the prefix from its own location, so the package
# works wherever the tree is unpacked (tarball, zip, .deb under /usr).
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hl7readerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/hl7readerConfig.cmake
  INSTALL_DESTINATION ${HL7READER_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR HL7READER_MODULE_INSTALL_DIR
  NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# Before 1.0 a minor release may change the ABI; the version file also
# refuses a package built for the other pointer size.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/hl7readerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hl7readerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/hl7readerConfigVersion.cmake
  DESTINATION ${HL7READER_INSTALL_CMAKEDIR} COMPONENT development)

# ---- pkg-config ---------------------------------------------------------------
# The .pc file names the install prefix itself, as Debian's own do
# (prefix=/usr in the .debs, so that pkg-config --cflags prints clean paths
# or none), and is written when it is installed, when the prefix is known.
# In the archives (.tar.gz, .zip), which are unpacked anywhere, prefix is
# given relative to the .pc file (${pcfiledir}/../../..): cpack asks for
# that through HL7READER_PC_RELOCATABLE (package.cmake), and so may anyone
# who moves an installed tree.
set(_hl7_pc_up "")
string(REPLACE "/" ";" _hl7_pc_parts "${HL7READER_INSTALL_PKGCONFIGDIR}")
foreach(_hl7_part IN LISTS _hl7_pc_parts)
  if(NOT _hl7_part STREQUAL "" AND NOT _hl7_part STREQUAL ".")
    string(APPEND _hl7_pc_up "/..")
  endif()
endforeach()
if(IS_ABSOLUTE "${HL7READER_INSTALL_PKGCONFIGDIR}")
  message(FATAL_ERROR "HL7READER_INSTALL_PKGCONFIGDIR must be relative to the install prefix")
endif()
# A host needs the dynamic loader and nothing else: Libs names libdl where
# the platform has one.
set(HL7READER_PC_LIBS "")
if(NOT WIN32)
  foreach(_hl7_lib IN LISTS CMAKE_DL_LIBS)
    string(APPEND HL7READER_PC_LIBS " -l${_hl7_lib}")
  endforeach()
  string(STRIP "${HL7READER_PC_LIBS}" HL7READER_PC_LIBS)
endif()
set(HL7READER_PC_PREFIX "@HL7READER_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/hl7reader.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/hl7reader.pc.in @ONLY)
install(CODE "
  if(\"\$ENV{HL7READER_PC_RELOCATABLE}\")
    set(HL7READER_PC_PREFIX \"\\\${pcfiledir}${_hl7_pc_up}\")
  else()
    set(HL7READER_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/hl7reader.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/hl7reader.pc\" @ONLY)
  " COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/hl7reader.pc
  DESTINATION ${HL7READER_INSTALL_PKGCONFIGDIR} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/copyright.cmake)
