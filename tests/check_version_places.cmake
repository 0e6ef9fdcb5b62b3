# Fails unless every file that states the project's version states the one
# in include/hl7reader/host_abi.h (HL7READER_VERSION_MAJOR, _MINOR, _PATCH),
# naming each file that differs. The Python package and the npm package
# state it once each; python/pyproject.toml takes the package's __version__,
# so it may not state one of its own that differs (hl7dump-wasm is hl7dump
# compiled from its own sources and takes the header's). (The Debian changelog's top entry is checked
# when the project is configured, cmake/copyright.cmake.)
# Run as: cmake -DSOURCE_DIR=<checkout> -DVERSION=<x.y.z> -P check_version_places.cmake
# (the build passes its PROJECT_VERSION, which CMakeLists.txt reads from the
# header).
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION must be x.y.z, got '${VERSION}'")
endif()
set(version ${VERSION})
set(header ${SOURCE_DIR}/include/hl7reader/host_abi.h)

# Each place: the file, how many lines state a version there ("one" or
# "none or one"), and a pattern whose first group is the version stated.
set(places
  "python/hl7reader/__init__.py" "one"         "^__version__ = \"([^\"]*)\""
  "web/package.json"             "one"         "^  \"version\": \"([^\"]*)\""
  "python/pyproject.toml"        "none or one" "^version *= *\"([^\"]*)\"")
set(failed FALSE)
while(places)
  list(POP_FRONT places file expected pattern)
  if(NOT EXISTS ${SOURCE_DIR}/${file})
    message(SEND_ERROR "${file}: no such file")
    set(failed TRUE)
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} found REGEX "${pattern}")
  list(LENGTH found count)
  if(count GREATER 1 OR (count EQUAL 0 AND expected STREQUAL "one"))
    message(SEND_ERROR "${file}: ${count} lines state the version, expected ${expected} (${pattern})")
    set(failed TRUE)
  elseif(count EQUAL 1)
    string(REGEX MATCH "${pattern}" _ "${found}")
    if(CMAKE_MATCH_1 STREQUAL version)
      message(STATUS "${file}: ${version}")
    else()
      message(SEND_ERROR "${file} states version ${CMAKE_MATCH_1}, ${header} ${version}")
      set(failed TRUE)
    endif()
  endif()
endwhile()
if(failed)
  message(FATAL_ERROR "the version is not the same everywhere")
endif()
