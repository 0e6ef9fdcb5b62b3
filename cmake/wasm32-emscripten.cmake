# WebAssembly (wasm32) with Debian's emscripten: found through emcc on PATH,
# whose package keeps CMake's platform file beside it. A wasm32 host is a
# 32-bit little-endian host (4-byte pointers), as -m32.
find_program(HL7_EMCC emcc REQUIRED)
get_filename_component(HL7_EMCC_REAL "${HL7_EMCC}" REALPATH)
get_filename_component(HL7_EMSCRIPTEN_ROOT "${HL7_EMCC_REAL}" DIRECTORY)
include("${HL7_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake")
