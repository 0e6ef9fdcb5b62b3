// Prepended to hl7dump-wasm's emscripten glue (CommonJS, node only).

// V8's tiers for the module. By default V8 compiles each function with its
// baseline compiler on its first call and recompiles the busy ones with its
// optimising compiler on a background thread; a function keeps its baseline
// code until it returns, so the loops of functions entered once per
// document run as baseline code all document long, and the recompiling
// takes a core from the reading. For a run with something to read, the
// binary names the functions worth optimising (optimised-functions.txt,
// written into it as compilation hints): those are compiled optimised, at
// instantiation or on their first call, and every other function keeps its
// baseline code. That compiling takes about 25 ms of one core, more than
// V8's own tiering spends on one message, so it is asked for only when an
// argument is a directory or the regular files among the arguments and
// standard input hold at least 256 KiB (an option's value counts too: the
// choice changes the speed, never the output). These are the flags of node
// 20's V8 (11), where it was measured; with another V8 the hints are
// ignored and V8 tiers as it does by default.
const hl7Optimised = (() => {
  if (process.versions.v8.split('.')[0] !== '11') return false;
  const fs = require('fs');
  let bytes = 0;
  const count = (stat) => {
    if (stat.isDirectory()) bytes = Infinity;
    else if (stat.isFile()) bytes += stat.size;
  };
  const enough = 256 << 10;
  try {
    count(fs.fstatSync(0));
  } catch {}
  for (const arg of process.argv.slice(2)) {
    if (bytes >= enough) break;
    try {
      count(fs.statSync(arg));
    } catch {}
  }
  return bytes >= enough;
})();
if (hl7Optimised) {
  require('v8').setFlagsFromString('--experimental-wasm-compilation-hints --no-wasm-dynamic-tiering --no-wasm-tier-up');
}
// The glue would fetch its .wasm by URL, which node's fetch refuses for a
// file path: the binary is read from beside the script instead.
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
