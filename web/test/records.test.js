// The record decoder and the element builder, on records written by hand
// from the record format.
import test from 'node:test';
import assert from 'node:assert/strict';
import { importPackage } from './support.js';

const { records, SegmentBuilder, TOKEN } = await importPackage();

const te = new TextEncoder();
const u32 = (n) => [n & 0xff, (n >>> 8) & 0xff, (n >>> 16) & 0xff, (n >>> 24) & 0xff];
const open = (name) => [TOKEN.ELEMENT, ...u32(name.length + 10), 1, ...u32(name.length), ...te.encode(name)];
const close = (name) => [TOKEN.ELEMENT, ...u32(name.length + 10), 0, ...u32(name.length), ...te.encode(name)];
const mark = (v) => [TOKEN.MARK, ...u32(6), v];
const text = (t) => {
  const b = typeof t === 'string' ? te.encode(t) : t;
  return [TOKEN.TEXT, ...u32(b.length + 9), ...u32(b.length), ...b];
};
const charset = (code) => [TOKEN.CHARSET, ...u32(9), ...u32(code)];
const chunk = (...parts) => new Uint8Array(parts.flat());

test('records are read by their lengths, every kind with its payload', () => {
  const c = chunk(open('OBX'), mark(0), text('1'), charset(14), [99, ...u32(7), 0xaa, 0xbb], close('OBX'));
  const got = [...records(c, 0)].map((r) => ({
    kind: r.kind, length: r.length, offset: r.offset, known: r.known, flag: r.flag, charset: r.charset,
    bytes: r.bytes === undefined ? undefined : new TextDecoder().decode(r.bytes),
  }));
  assert.deepEqual(got, [
    { kind: 31, length: 13, offset: 0, known: true, flag: 1, charset: undefined, bytes: 'OBX' },
    { kind: 3, length: 6, offset: 13, known: true, flag: 0, charset: undefined, bytes: undefined },
    { kind: 0, length: 10, offset: 19, known: true, flag: undefined, charset: undefined, bytes: '1' },
    { kind: 27, length: 9, offset: 29, known: true, flag: undefined, charset: 14, bytes: undefined },
    { kind: 99, length: 7, offset: 38, known: false, flag: undefined, charset: undefined, bytes: undefined },
    { kind: 31, length: 13, offset: 45, known: true, flag: 0, charset: undefined, bytes: 'OBX' },
  ]);
});

test('bad framing is refused with where and why', () => {
  const cases = [
    [chunk([TOKEN.MARK, 6, 0]), 'chunk 2 offset 0: record header cut by the chunk end (3 bytes left)'],
    [chunk([TOKEN.MARK, ...u32(7), 0, 0]), 'chunk 2 offset 0: kind 3 with record length 7'],
    [chunk([TOKEN.CHARSET, ...u32(8), 0, 0, 0]), 'chunk 2 offset 0: kind 27 with record length 8'],
    [chunk([TOKEN.ELEMENT, ...u32(9), 1, 0, 0, 0]), 'chunk 2 offset 0: kind 31 with record length 9'],
    [chunk([44, ...u32(4)]), 'chunk 2 offset 0: kind 44 with record length 4'],
    [chunk(mark(0), [TOKEN.TEXT, ...u32(20), ...u32(11), 0x41]), 'chunk 2 offset 6: record of 20 bytes crosses the chunk end (10 bytes left)'],
    [chunk([TOKEN.TEXT, ...u32(12), ...u32(2), 0x41, 0x42, 0x43]), 'chunk 2 offset 0: text of 2 bytes in a record of length 12'],
    [chunk([TOKEN.ELEMENT, ...u32(11), 2, ...u32(1), 0x41]), 'chunk 2 offset 0: element flag 2'],
    [chunk([TOKEN.ELEMENT, ...u32(12), 1, ...u32(1), 0x41, 0x42]), 'chunk 2 offset 0: element name of 1 bytes in a record of length 12'],
  ];
  for (const [bytes, message] of cases) {
    assert.throws(() => [...records(bytes, 2)], { name: 'TokenStreamError', message }, message);
  }
});

function build(chunks) {
  const segments = [];
  const charsets = [];
  const builder = new SegmentBuilder({ onSegment: (s) => segments.push(s), onCharset: (c) => charsets.push(c) });
  chunks.forEach((c, i) => builder.addChunk(c, i));
  builder.finish();
  const plain = (node) => ({
    name: new TextDecoder().decode(node.name),
    text: node.text === null ? null : new TextDecoder().decode(node.text),
    marks: node.marks,
    children: node.children.map(plain),
  });
  return { segments: segments.map(plain), charsets };
}

test('elements nest across chunks; split texts and text after a child are joined; unknown kinds change nothing', () => {
  const { segments, charsets } = build([
    chunk(open('MSH'), open('Character Set'), mark(0), text('8859/1'), close('Character Set'), charset(14)),
    chunk([77, ...u32(8), 1, 2, 3], open('Sending Application'), mark(0), text('A'), text('B')),
    chunk(text('C'), close('Sending Application'), close('MSH'), open('ORC'), close('ORC')),
    chunk(open('NTE'), text('x'), open('Comment'), text('y'), close('Comment'), text('z'), close('NTE')),
  ]);
  assert.deepEqual(charsets, [14]);
  assert.deepEqual(segments, [
    { name: 'MSH', text: null, marks: [], children: [
      { name: 'Character Set', text: '8859/1', marks: [0], children: [] },
      { name: 'Sending Application', text: 'ABC', marks: [0], children: [] },
    ] },
    { name: 'ORC', text: null, marks: [], children: [] },
    { name: 'NTE', text: 'xz', marks: [], children: [{ name: 'Comment', text: 'y', marks: [], children: [] }] },
  ]);
});

test('a broken element structure is refused', () => {
  const cases = [
    [[chunk(close('MSH'))], 'bad element structure: chunk 0 offset 0: close of "MSH" with no element open'],
    [[chunk(open('MSH'), close('PID'))], 'bad element structure: chunk 0 offset 13: close of "PID" while "MSH" is open'],
    [[chunk(text('a'))], 'bad element structure: chunk 0 offset 0: text outside every element'],
    [[chunk(open('A'), close('A')), chunk(mark(0))], 'bad element structure: chunk 1 offset 0: mark outside every element'],
    [[chunk(open('MSH'), open('Version ID'))], 'bad element structure: element "Version ID" never closed'],
    [[chunk(open('MSH'), [TOKEN.MARK, ...u32(2)])], 'bad token stream: chunk 0 offset 13: kind 3 with record length 2'],
  ];
  for (const [chunks, message] of cases) {
    assert.throws(() => build(chunks), { name: 'TokenStreamError', message }, message);
  }
});
