// Writes V8's compilation hints into hl7dump-wasm's binary after the link:
//
//   node tools/compilation-hints.js WASM SYMBOL_MAP FUNCTION_LIST
//
// WASM is rewritten with a "compilationHints" custom section before its
// code section: one byte per function defined in the module, saying when V8
// compiles it (at instantiation, on its first call, or as V8 chooses) and
// with which compiler. SYMBOL_MAP is emscripten's --emit-symbol-map output
// for that binary (INDEX:NAME, names demangled with \XX escapes).
// FUNCTION_LIST holds lines "eager PREFIX" or "lazy PREFIX" (# starts a
// comment): every function whose demangled name starts with PREFIX gets the
// optimising compiler, at instantiation (eager) or on its first call (lazy);
// every other function is left to V8 (the glue, web/hl7dump/pre.js, makes
// that the baseline compiler alone). A prefix that names no function of the
// binary is an error: the list must follow the code.
import fs from 'node:fs';
import path from 'node:path';

const [wasmPath, symbolPath, listPath] = process.argv.slice(2);
if (!wasmPath || !symbolPath || !listPath) {
  process.stderr.write('usage: node compilation-hints.js WASM SYMBOL_MAP FUNCTION_LIST\n');
  process.exit(2);
}
const fail = (file, cause) => {
  process.stderr.write(`compilation-hints.js: ${file}: ${cause}\n`);
  process.exit(1);
};

// The hint byte: strategy in bits 0-1 (1 lazy, 2 eager), the first tier in
// bits 2-3 and the top tier in bits 4-5 (2 optimising).
const HINTS = { eager: 0x2a, lazy: 0x29 };
const SECTION_NAME = 'compilationHints';

function readLeb(bytes, at) {
  let value = 0;
  let shift = 0;
  for (;;) {
    if (at >= bytes.length) throw new Error('truncated LEB128 number');
    const byte = bytes[at++];
    value += (byte & 0x7f) * 2 ** shift;
    shift += 7;
    if (byte < 0x80) return [value, at];
  }
}

function leb(value) {
  const out = [];
  do {
    let byte = value & 0x7f;
    value = Math.floor(value / 128);
    if (value > 0) byte |= 0x80;
    out.push(byte);
  } while (value > 0);
  return Buffer.from(out);
}

// Sections of the binary: { id, start (of the section's id byte), body, end }.
function sections(bytes) {
  if (bytes.length < 8 || bytes.readUInt32LE(0) !== 0x6d736100) throw new Error('not a WebAssembly binary');
  const list = [];
  for (let at = 8; at < bytes.length;) {
    const start = at;
    const id = bytes[at++];
    let size;
    [size, at] = readLeb(bytes, at);
    if (at + size > bytes.length) throw new Error(`section ${id} runs past the end`);
    list.push({ id, start, body: bytes.subarray(at, at + size), end: at + size });
    at += size;
  }
  return list;
}

function customName(body) {
  const [length, at] = readLeb(body, 0);
  return body.subarray(at, at + length).toString('utf8');
}

// The number of imported functions: the symbol map counts them first.
function importedFunctions(body) {
  let [count, at] = readLeb(body, 0);
  let functions = 0;
  const skipName = () => { let n; [n, at] = readLeb(body, at); at += n; };
  const skipLimits = () => { const flags = body[at++]; [, at] = readLeb(body, at); if (flags & 1) [, at] = readLeb(body, at); };
  for (; count > 0; --count) {
    skipName();
    skipName();
    const kind = body[at++];
    if (kind === 0) { ++functions; [, at] = readLeb(body, at); }
    else if (kind === 1) { ++at; skipLimits(); }
    else if (kind === 2) skipLimits();
    else if (kind === 3) at += 2;
    else throw new Error(`import of unknown kind ${kind}`);
  }
  return functions;
}

let bytes;
let list;
try {
  bytes = fs.readFileSync(wasmPath);
  list = sections(bytes);
} catch (error) {
  fail(wasmPath, error.message);
}
const importSection = list.find((s) => s.id === 2);
const functionSection = list.find((s) => s.id === 3);
const codeSection = list.find((s) => s.id === 10);
if (!functionSection || !codeSection) fail(wasmPath, 'no function or code section');
if (list.some((s) => s.id === 0 && customName(s.body) === SECTION_NAME)) fail(wasmPath, 'already has compilation hints');
const imported = importSection ? importedFunctions(importSection.body) : 0;
const [defined] = readLeb(functionSection.body, 0);

const readText = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    return fail(file, error.message);
  }
};
const names = new Map();
for (const line of readText(symbolPath).split('\n')) {
  const colon = line.indexOf(':');
  if (colon < 0) continue;
  const name = line.slice(colon + 1).replace(/\\([0-9a-f]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
  names.set(Number(line.slice(0, colon)), name);
}

const hints = Buffer.alloc(defined);
const lines = readText(listPath).split('\n');
lines.forEach((text, number) => {
  const line = text.replace(/#.*/, '').trim();
  if (line === '') return;
  const space = line.indexOf(' ');
  const kind = line.slice(0, space);
  const prefix = line.slice(space + 1).trim();
  if (space < 0 || !(kind in HINTS) || prefix === '') fail(listPath, `line ${number + 1}: expected "eager PREFIX" or "lazy PREFIX"`);
  let found = 0;
  for (let index = 0; index < defined; ++index) {
    if ((names.get(imported + index) ?? '').startsWith(prefix)) {
      hints[index] = HINTS[kind];
      ++found;
    }
  }
  if (found === 0) fail(listPath, `line ${number + 1}: no function of ${path.basename(wasmPath)} is named ${prefix}...`);
});

const name = Buffer.from(SECTION_NAME);
const payload = Buffer.concat([leb(name.length), name, leb(defined), hints]);
const section = Buffer.concat([Buffer.from([0]), leb(payload.length), payload]);
const out = Buffer.concat([bytes.subarray(0, codeSection.start), section, bytes.subarray(codeSection.start)]);
const temporary = `${wasmPath}.hints-tmp`;
try {
  fs.writeFileSync(temporary, out);
  fs.chmodSync(temporary, fs.statSync(wasmPath).mode);
  fs.renameSync(temporary, wasmPath);
} catch (error) {
  fs.rmSync(temporary, { force: true });
  fail(wasmPath, error.message);
}
