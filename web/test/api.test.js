// read() and the reader behind it (the module and the host kit in one
// wasm): the worked example of the host guide, texts decoded by the set in
// force, the samples against hl7dump, the failures a host must tell apart,
// and the memory of a reader over many documents.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { importPackage, referenceDocuments, SAMPLES, PACKAGE, WORKED_EXAMPLE } from './support.js';

const pkg = await importPackage();
const { read, createReader, TOKEN } = pkg;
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
  // Each record: its kind, then its whole length as 32 bits little-endian.
  const kinds = [];
  const chunk = doc.chunks[0];
  for (let at = 0; at < chunk.length; at += chunk[at + 1] | (chunk[at + 2] << 8) | (chunk[at + 3] << 16) | (chunk[at + 4] << 24)) {
    kinds.push(chunk[at]);
  }
  assert.equal(kinds.length, 24);
  assert.deepEqual(kinds.slice(0, 6), [TOKEN.ELEMENT, TOKEN.ELEMENT, TOKEN.MARK, TOKEN.TEXT, TOKEN.ELEMENT, TOKEN.ELEMENT]);
});

test('texts decode by the set MSH-18 declares, the properties by the last one', async () => {
  const reader = await createReader({ wasm });
  const latin = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const document = (msh18, comment) => new Uint8Array([
    ...latin(`MSH|^~\\&|CS||||||ADT^A01|L1|P|2.5||||||${msh18}\rNTE|1||`), ...comment, 0x0d]);
  const cases = [
    // [MSH-18, NTE-3 bytes, text, charset, decoding]
    ['', [0x61, 0xc3, 0xab, 0xe9], 'aëé', [7, 'CHARSET_ASCII'], 'UTF-8, else ISO-8859-1'],
    ['8859/1', [0x80, 0xe9, 0xff], '\u0080éÿ', [14, 'CHARSET_8859_1'], 'ISO-8859-1'],
    ['8859/2', [0xa1, 0xb3, 0xf9], 'Ąłů', [15, 'CHARSET_8859_2'], 'ISO-8859-2'],
    ['8859/3', [0xa1, 0xa5], 'Ħ\ufffd', [16, 'CHARSET_8859_3'], 'ISO-8859-3'],
    ['8859/5', [0xb0, 0xe0, 0xef], 'Аря', [18, 'CHARSET_8859_5'], 'ISO-8859-5'],
    ['8859/7', [0xe1, 0xa4], 'α€', [20, 'CHARSET_8859_7'], 'ISO-8859-7'],
    ['8859/9', [0x80, 0xd0, 0xfd], '\u0080Ğı', [22, 'CHARSET_8859_9'], 'ISO-8859-9'],
    ['UNICODE UTF-8', [0xe2, 0x82, 0xac, 0xe2, 0x82, 0x41], '€\ufffd\ufffdA', [53, 'CHARSET_UNICODE'], 'UTF-8'],
  ];
  for (const [msh18, comment, text, [code, name], decoding] of cases) {
    const doc = reader.read(document(msh18, comment));
    const nte = doc.elements[1];
    assert.deepEqual(nte.elements.find((e) => e.name === 'Comment').text, text, msh18);
    assert.deepEqual(doc.charset, { code, name }, msh18);
    assert.equal(doc.decoding, decoding, msh18);
    assert.equal(doc.properties.find((p) => p.key === 'NTE--Comment').value, text, msh18);
  }
});

test('a text the module splits inside a character decodes whole', async () => {
  // In small chunks the module splits a long text where a chunk ends, which
  // may fall inside a two- or three-byte UTF-8 character; the element's text
  // is its records joined, then decoded.
  const reader = await createReader({ wasm });
  const comment = 'é'.repeat(61) + '€'.repeat(23) + 'x';
  const document = new TextEncoder().encode(
    `MSH|^~\\&|CS||||||ADT^A01|U1|P|2.5||||||UNICODE UTF-8\rNTE|1||${comment}\r`);
  for (const chunkSize of [64, 65, 66, 100, 4096]) {
    const doc = reader.read(document, { chunkSize, chunks: true });
    const texts = doc.chunks.flatMap((chunk) => {
      const parts = [];
      for (let at = 0; at < chunk.length;) {
        const size = chunk[at + 1] | (chunk[at + 2] << 8) | (chunk[at + 3] << 16) | (chunk[at + 4] << 24);
        if (chunk[at] === TOKEN.TEXT) parts.push(size);
        at += size;
      }
      return parts;
    });
    if (chunkSize < 100) assert.ok(texts.length > 4, `the comment is split at ${chunkSize}`);
    assert.equal(doc.elements[1].elements.find((e) => e.name === 'Comment').text, comment, `at ${chunkSize}`);
  }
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
  // A source is read to its short read, past the first 64 KiB: 4,000 copies
  // of the worked example (39 bytes each: 156,000) are 8,000 segments.
  const copies = new Uint8Array(4000 * WORKED_EXAMPLE.length);
  for (let i = 0; i < 4000; i++) copies.set(WORKED_EXAMPLE, i * WORKED_EXAMPLE.length);
  let at = 0;
  const source = { read(target) { const n = Math.min(target.length, copies.length - at); target.set(copies.subarray(at, at + n)); at += n; return n; } };
  const fromSource = reader.read(source);
  assert.equal(fromSource.bytes, 156000);
  assert.equal(fromSource.elements.length, 8000);
  assert.deepEqual(fromSource.elements[7999].elements.map((e) => e.text), ['1', 'NM', 'GLU Glucose', '5.5']);
  const failing = { read() { throw new Error('disk gone'); } };
  assert.throws(() => reader.read(failing), { name: 'ReadError', message: 'read error: disk gone' });
  // Text that is no HL7 renders nothing: no elements, no properties, and no failure.
  const none = reader.read(new TextEncoder().encode('just some text\nover two lines\n'));
  assert.deepEqual([none.elements, none.properties, none.chunkCount], [[], [], 0]);
  // The reader is still good after each failure.
  assert.equal(reader.read(WORKED_EXAMPLE).elements.length, 2);
});

test('a host allocator that refuses is reported by the module, and the reader reads whole again after it', async () => {
  const reader = await createReader({ wasm });
  const document = fs.readFileSync(path.join(SAMPLES, 'oru_r01.hl7'));
  const whole = reader.read(document);
  for (const from of [1, 2, 3, 5, 8]) {
    assert.throws(() => reader.read(document, { refuseAllocationsFrom: from }),
      (error) => error.name === 'ReadError' &&
        /^(ReaderCreate returned no context|Reader\w+ failed: READER_ERR_NOMEM)$/.test(error.message),
      `refused from request ${from}`);
  }
  assert.deepEqual(reader.read(document).properties, whole.properties);
});

test('one reader reads document after document in the same memory', async () => {
  const reader = await createReader({ wasm });
  const document = fs.readFileSync(path.join(SAMPLES, 'batch.hl7'));
  reader.read(document);
  const after = reader.memory.buffer.byteLength;
  for (let i = 0; i < 50; i++) reader.read(document);
  assert.equal(reader.memory.buffer.byteLength, after);
});
