// The decodings, case by case from the rules hl7dump documents, and the
// names the output gives them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { importPackage } from './support.js';

const { decodingFor, DocumentDecodings, CHARSET } = await importPackage();

const bytes = (...b) => new Uint8Array(b);

test('texts decode by the code in force', () => {
  const cases = [
    // [code, bytes, text, why]
    [CHARSET.ASCII, bytes(0x61, 0xc3, 0xab, 0x61), 'aëa', 'valid UTF-8 passes under ASCII'],
    [CHARSET.ASCII, bytes(0x61, 0xe9, 0x61), 'aéa', 'a byte outside UTF-8 is ISO 8859-1 under ASCII'],
    [CHARSET.UNKNOWN, bytes(0xc3, 0xab, 0xe9), 'ëé', 'unknown sets decode as ASCII: UTF-8, then ISO 8859-1 byte by byte'],
    [CHARSET.ASCII, bytes(0xe2, 0x82, 0x41), 'â\u0082A', 'a cut sequence is ISO 8859-1 byte by byte'],
    [CHARSET.UNICODE, bytes(0xe2, 0x82, 0xac), '€', 'UTF-8 under UNICODE'],
    [CHARSET.UNICODE, bytes(0xe2, 0x82, 0x41), '\ufffd\ufffdA', 'one U+FFFD for each byte of a cut sequence'],
    [CHARSET.UNICODE, bytes(0xc0, 0xaf), '\ufffd\ufffd', 'no overlong forms'],
    [CHARSET.UNICODE, bytes(0xed, 0xa0, 0x80), '\ufffd\ufffd\ufffd', 'no surrogates'],
    [CHARSET.UNICODE, bytes(0xf4, 0x90, 0x80, 0x80), '\ufffd\ufffd\ufffd\ufffd', 'nothing above U+10FFFF'],
    [CHARSET.UNICODE, bytes(0xf0, 0x9f, 0x98, 0x80), '\u{1f600}', 'four-byte sequences'],
    [CHARSET.ISO_8859_1, bytes(0x80, 0xe9, 0xff), '\u0080éÿ', 'ISO 8859-1: each byte its own code point'],
    [CHARSET.ISO_8859_2, bytes(0xa1, 0xb3, 0xf9), 'Ąłů', 'ISO 8859-2'],
    [CHARSET.ISO_8859_3, bytes(0xa1, 0xa5), 'Ħ\ufffd', 'ISO 8859-3, and a byte it assigns nothing'],
    [CHARSET.ISO_8859_5, bytes(0xb0, 0xe0, 0xef), 'Аря', 'ISO 8859-5 Cyrillic'],
    [CHARSET.ISO_8859_6, bytes(0xc7, 0xa1), 'ا\ufffd', 'ISO 8859-6 Arabic, with a hole'],
    [CHARSET.ISO_8859_7, bytes(0xe1, 0xa4), 'α€', 'ISO 8859-7 with the euro of its 2003 edition'],
    [CHARSET.ISO_8859_8, bytes(0xe0, 0xfd), 'א\u200e', 'ISO 8859-8 Hebrew, LRM'],
    [CHARSET.ISO_8859_9, bytes(0x80, 0xd0, 0xfd), '\u0080Ğı', 'ISO 8859-9: C1 controls stay controls, not windows-1254'],
  ];
  for (const [code, input, expected, why] of cases) {
    assert.equal(decodingFor(code).decode(input), expected, why);
  }
});

test('each code is named as hl7dump names its decoding', () => {
  const cases = [
    [7, 'UTF-8, else ISO-8859-1'], [0, 'UTF-8, else ISO-8859-1'], [99, 'UTF-8, else ISO-8859-1'],
    [14, 'ISO-8859-1'], [15, 'ISO-8859-2'], [22, 'ISO-8859-9'], [53, 'UTF-8'],
  ];
  for (const [code, name] of cases) assert.equal(decodingFor(code).name, name);
});

test('a document names its decodings in order, each once, the properties\' last', () => {
  const d = new DocumentDecodings();
  d.forSegment(); // a segment before any MSH-18: ASCII
  d.switchTo(CHARSET.ISO_8859_1);
  d.forSegment();
  d.forSegment();
  d.switchTo(CHARSET.UNKNOWN); // named as ASCII is: not twice
  d.forSegment();
  assert.equal(d.names(CHARSET.UNICODE), 'UTF-8, else ISO-8859-1 then ISO-8859-1 then UTF-8');
  assert.equal(new DocumentDecodings().names(CHARSET.ASCII), 'UTF-8, else ISO-8859-1');
});
