// Prepended to hl7dump-wasm's emscripten glue (CommonJS, node only). The
// glue would fetch its .wasm by URL, which node's fetch refuses for a file
// path: the binary is read from beside the script instead.
Module.wasmBinary = require('fs').readFileSync(require('path').join(__dirname, 'hl7dump-wasm.wasm'));
// The glue takes descriptors 0-2 for terminals; hl7dump colours its text
// and shows progress only on a real one.
Module.onRuntimeInitialized = () => {
  const tty = require('tty');
  for (let fd = 0; fd < 3; ++fd) FS.streams[fd].tty = tty.isatty(fd);
};
