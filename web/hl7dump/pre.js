// Prepended to hl7dump-wasm's emscripten glue (CommonJS, node only). The
// glue would fetch its .wasm by URL, which node's fetch refuses for a file
// path: the binary is read from beside the script instead.
Module.wasmBinary = require('fs').readFileSync(require('path').join(__dirname, 'hl7dump-wasm.wasm'));
// The glue takes descriptors 0-2 for terminals; hl7dump colours its text
// and shows progress only on a real one.
// A descriptor made by dup2 (node_fd.js) shares its node descriptor,
// closed with the last of them.
Module.onRuntimeInitialized = () => {
  const tty = require('tty');
  for (let fd = 0; fd < 3; ++fd) FS.streams[fd].tty = tty.isatty(fd);
  // A directory entry whose name is not UTF-8 reaches JavaScript changed
  // (node decodes names), so looking it up fails, and emscripten's listing
  // would then end the whole directory as if it were empty. The entry is
  // listed as a file instead, and fails visibly when it is opened.
  const lookupNode = FS.lookupNode;
  FS.lookupNode = (parent, name) => {
    try {
      return lookupNode(parent, name);
    } catch (error) {
      if (!(error instanceof FS.ErrnoError)) throw error;
      return { id: 1, mode: 0 };
    }
  };
  const close = FS.close;
  FS.close = (stream) => {
    if (stream.shared && --stream.shared.count > 0) {
      FS.closeStream(stream.fd);
      return;
    }
    close(stream);
  };
};
// hl7dump ends through exit(); a run that stops without it (the runtime
// unwound by an error the program could not catch) did not finish.
let hl7Exited = false;
Module.onExit = () => { hl7Exited = true; };
process.on('exit', () => {
  if (hl7Exited) return;
  try {
    require('fs').writeSync(2, 'hl7dump: stopped before the end (an internal error of the WebAssembly build); run again\n');
  } catch {}
  process.exitCode = 3;
});
