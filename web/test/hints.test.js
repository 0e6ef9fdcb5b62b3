// tools/compilation-hints.js, which writes V8's compilation hints into
// hl7dump-wasm's binary: on a hand-made module of one imported and two
// defined functions, the bytes it writes, that V8 takes them, and the lists
// it refuses.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import v8 from 'node:v8';
import { run, workDir } from './support.js';

const TOOL = fileURLToPath(new URL('../tools/compilation-hints.js', import.meta.url));
const work = workDir('hints');

const HEADER = [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00];
const TYPES = [0x01, 0x04, 0x01, 0x60, 0x00, 0x00];  // one type: () -> ()
const IMPORTS = [0x02, 0x07, 0x01, 0x01, 0x6d, 0x01, 0x66, 0x00, 0x00];  // function m.f
const FUNCTIONS = [0x03, 0x03, 0x02, 0x00, 0x00];  // two functions of that type
const CODE = [0x0a, 0x07, 0x02, 0x02, 0x00, 0x0b, 0x02, 0x00, 0x0b];  // two empty bodies
const MODULE = Buffer.from([...HEADER, ...TYPES, ...IMPORTS, ...FUNCTIONS, ...CODE]);
// The symbol map counts the import first; names carry emscripten's escapes.
const SYMBOLS = '0:f\n1:first\\28int\\29\n2:second\\28\\29\n';
// The section: its name, then one byte for each defined function.
const hinted = (first, second) => Buffer.from([...HEADER, ...TYPES, ...IMPORTS, ...FUNCTIONS,
  0x00, 0x14, 0x10, ...Buffer.from('compilationHints'), 0x02, first, second, ...CODE]);

let runs = 0;
function hint(list, wasm = MODULE) {
  const dir = path.join(work, String(++runs));
  fs.mkdirSync(dir);
  const files = { wasm: path.join(dir, 'm.wasm'), symbols: path.join(dir, 'm.js.symbols'), list: path.join(dir, 'list.txt') };
  fs.writeFileSync(files.wasm, wasm);
  fs.writeFileSync(files.symbols, SYMBOLS);
  fs.writeFileSync(files.list, list);
  const result = run(process.execPath, [TOOL, files.wasm, files.symbols, files.list]);
  return { ...result, files, bytes: fs.readFileSync(files.wasm) };
}

test('the hint bytes, one per defined function, before the code section', () => {
  for (const [list, first, second] of [
    ['eager second(\n', 0x00, 0x2a],
    ['# the writers\nlazy first(int)\n\neager second  # every document\n', 0x29, 0x2a],
    ['lazy f\n', 0x29, 0x00],  // a prefix: "f" starts "first(int)", the import is not counted
  ]) {
    const result = hint(list);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual([...result.bytes], [...hinted(first, second)], list);
  }
});

test('V8 takes the section', { skip: process.versions.v8.split('.')[0] !== '11' && 'the flag is node 20\'s V8' }, () => {
  v8.setFlagsFromString('--experimental-wasm-compilation-hints');
  const imports = { m: { f() {} } };
  assert.ok(new WebAssembly.Instance(new WebAssembly.Module(hinted(0x29, 0x2a)), imports));
  // A byte V8 does not know fails the compile: the section is read.
  assert.throws(() => new WebAssembly.Module(hinted(0x29, 0x3f)), /compilation hint/);
});

test('a list that does not fit the binary fails, naming the file and the cause, and leaves the binary', () => {
  for (const [list, cause] of [
    ['eager third(\n', /list\.txt: line 1: no function of m\.wasm is named third\(\.\.\./],
    ['eager first(int)\nsoon second(\n', /list\.txt: line 2: expected "eager PREFIX" or "lazy PREFIX"/],
    ['eager\n', /list\.txt: line 1: expected/],
  ]) {
    const result = hint(list);
    assert.equal(result.status, 1, list);
    assert.match(result.stderr, cause);
    assert.deepEqual(result.bytes, MODULE, 'the binary is unchanged');
  }
  const twice = hint('eager second(\n', hinted(0x00, 0x2a));
  assert.equal(twice.status, 1);
  assert.match(twice.stderr, /m\.wasm: already has compilation hints/);
  const notWasm = hint('eager second(\n', Buffer.from('MSH|^~\\&|'));
  assert.equal(notWasm.status, 1);
  assert.match(notWasm.stderr, /m\.wasm: not a WebAssembly binary/);
});
