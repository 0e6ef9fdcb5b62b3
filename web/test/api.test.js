// read() and the host behind it: the worked example of the host guide, the
// samples against hl7dump, the failures a host must tell apart, and the
// host allocator's bookkeeping.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { importPackage, referenceDocuments, SAMPLES, PACKAGE, WORKED_EXAMPLE } from './support.js';

const pkg = await importPackage();
const { read, createReader, ReaderModule, bytesSource, records, TOKEN } = pkg;
const wasm = fs.readFileSync(path.join(PACKAGE, 'src/hl7reader.wasm'));

test('the worked example: its tree, no properties, ASCII, and its 407 bytes of records', async () => {
  const doc = await read(WORKED_EXAMPLE, { chunks: true });
  const field = (name, text) => ({ name, text, marks: [0], elements: [] });
  assert.deepEqual(doc.elements, [
    { name: 'MSH', marks: [], elements: [field('Sending Application', 'APP')] },
    { name: 'OBX', marks: [], elements: [
      field('Set ID - OBX', '1'), field('Value Type', 'NM'),
      field('Observation Identifier', 'GLU Glucose'), field('Observation Value', '5.5')] },
  ]);
  assert.deepEqual(doc.properties, []);
  assert.deepEqual(doc.charset, { code: 7, name: 'CHARSET_ASCII' });
  assert.equal(doc.bytes, WORKED_EXAMPLE.length);
  assert.equal(doc.chunks.length, 1);
  assert.equal(doc.chunks[0].length, 407);
  const kinds = [...records(doc.chunks[0])].map((r) => r.kind);
  assert.equal(kinds.length, 24);
  assert.deepEqual(kinds.slice(0, 6), [TOKEN.ELEMENT, TOKEN.ELEMENT, TOKEN.MARK, TOKEN.TEXT, TOKEN.ELEMENT, TOKEN.ELEMENT]);
});

test('the samples read as hl7dump shows them, at any chunk size', async () => {
  const reader = await createReader({ wasm });
  const plain = (e) => ({ name: e.name, ...(e.text !== undefined ? { text: e.text } : {}),
    ...(e.elements.length > 0 || e.text === undefined ? { elements: e.elements.map(plain) } : {}) });
  for (const name of fs.readdirSync(SAMPLES).sort()) {
    const file = path.join(SAMPLES, name);
    const [reference] = referenceDocuments([file]);
    for (const chunkSize of [64, 4096, 1 << 20]) {
      const doc = reader.read(fs.readFileSync(file), { chunkSize });
      assert.deepEqual(doc.elements.map(plain), reference.elements, `${name} at ${chunkSize}`);
      assert.deepEqual(doc.properties, reference.properties, name);
      assert.deepEqual(doc.charset, reference.charset, name);
      assert.equal(doc.decoding, reference.decoding, name);
      assert.equal(doc.bytes, reference.bytes, name);
    }
  }
});

test('failures are named as a host names them', async () => {
  await assert.rejects(read(new Uint8Array(0)), { name: 'ReadError', message: 'empty input' });
  const reader = await createReader({ wasm });
  assert.throws(() => reader.read(WORKED_EXAMPLE, { chunkSize: 63 }), RangeError);
  // A stream that fails: the module sees the end; the host reports the cause.
  const failing = { read() { throw new Error('disk gone'); } };
  assert.throws(() => reader.read(failing), { name: 'ReadError', message: 'read error: disk gone' });
  // Text that is no HL7 renders nothing: no elements, no properties, and no failure.
  const none = reader.read(new TextEncoder().encode('just some text\nover two lines\n'));
  assert.deepEqual([none.elements, none.properties, none.chunkCount], [[], [], 0]);
  // The reader is still good after each failure.
  assert.equal(reader.read(WORKED_EXAMPLE).elements.length, 2);
});

test('a host allocator that refuses is reported by the module, and the reader reads whole again after it', async () => {
  const module = await ReaderModule.instantiate(wasm);
  const document = fs.readFileSync(path.join(SAMPLES, 'oru_r01.hl7'));
  const whole = module.run(bytesSource(document));
  // No room for the context (36 bytes on wasm32); room for it but not for
  // a chunk (a 20-byte header and its 4096 bytes); one byte short of both.
  for (const limit of [0, 36, 36 + 20 + 4096 - 1]) {
    assert.throws(() => module.run(bytesSource(document), { hostLimit: limit }),
      (error) => /^(ReaderCreate returned no context|Reader\w+ failed: READER_ERR_NOMEM)$/.test(error.message),
      `limit ${limit}`);
  }
  // With enough room the same document reads whole again.
  assert.deepEqual(module.run(bytesSource(document)).properties, whole.properties);
});

test('one reader reads document after document in the same memory', async () => {
  const module = await ReaderModule.instantiate(wasm);
  const document = fs.readFileSync(path.join(SAMPLES, 'batch.hl7'));
  module.run(bytesSource(document));
  const after = module.memory.buffer.byteLength;
  for (let i = 0; i < 50; i++) module.run(bytesSource(document));
  assert.equal(module.memory.buffer.byteLength, after);
});
