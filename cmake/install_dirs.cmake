# Install directories, shared by the install rules and by the host kit (which
# compiles in where an installed hl7dump finds the module).
#
# One layout for cmake --install and for every package: GNUInstallDirs, with
# the library directory lib/<multiarch> (lib/x86_64-linux-gnu,
# lib/i386-linux-gnu, ...) whenever the toolchain names its multiarch tuple,
# whatever the prefix. That is where Debian keeps libraries, and the .deb
# lays out exactly the tree cmake --install writes. -DCMAKE_INSTALL_LIBDIR=lib
# gives the plain layout.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)

# Where the module lands: a DLL is a run-time file (bin), an ELF module a
# library (lib). The top-level build drops the "lib" prefix of the DLL.
if(WIN32)
  set(HL7READER_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
  set(HL7READER_MODULE_FILE_NAME hl7reader${CMAKE_SHARED_LIBRARY_SUFFIX})
else()
  set(HL7READER_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR})
  set(HL7READER_MODULE_FILE_NAME
      ${CMAKE_SHARED_LIBRARY_PREFIX}hl7reader${CMAKE_SHARED_LIBRARY_SUFFIX})
endif()

# The module's folder as seen from the programs' folder ("../lib/x86_64-linux-gnu").
file(RELATIVE_PATH HL7READER_MODULE_DIR_FROM_BINDIR
     /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${HL7READER_MODULE_INSTALL_DIR})
