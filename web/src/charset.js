// Turning the module's text bytes into strings, by the character-set code in
// force, the way hl7dump does:
//
//   CHARSET_8859_1                     each byte is the code point of the same number
//   CHARSET_8859_2 .. CHARSET_8859_9   the part's table (iso8859.js)
//   CHARSET_UNICODE                    UTF-8, which is how feeds mean "UNICODE" in MSH-18
//   CHARSET_ASCII, CHARSET_UNKNOWN     valid UTF-8 passes, every other byte is read as
//   and any other code                 ISO 8859-1: feeds that declare nothing send either
//
// Bytes that still do not decode (broken UTF-8, holes in an ISO 8859 part)
// become U+FFFD, one per byte, so the result never holds a lone surrogate.
import { ISO8859_HIGH } from './iso8859.js';

export const CHARSET = Object.freeze({
  UNKNOWN: 0,
  ASCII: 7,
  ISO_8859_1: 14,
  ISO_8859_2: 15,
  ISO_8859_3: 16,
  ISO_8859_4: 17,
  ISO_8859_5: 18,
  ISO_8859_6: 19,
  ISO_8859_7: 20,
  ISO_8859_8: 21,
  ISO_8859_9: 22,
  UNICODE: 53,
});

const CHARSET_NAMES = new Map([
  [7, 'CHARSET_ASCII'], [14, 'CHARSET_8859_1'], [15, 'CHARSET_8859_2'], [16, 'CHARSET_8859_3'],
  [17, 'CHARSET_8859_4'], [18, 'CHARSET_8859_5'], [19, 'CHARSET_8859_6'], [20, 'CHARSET_8859_7'],
  [21, 'CHARSET_8859_8'], [22, 'CHARSET_8859_9'], [53, 'CHARSET_UNICODE'],
]);

/** The header's name of a character-set code; CHARSET_UNKNOWN for any code it does not name. */
export function charsetName(code) {
  return CHARSET_NAMES.get(code) ?? 'CHARSET_UNKNOWN';
}

const REPLACEMENT = 0xfffd;
const utf8Strict = new TextDecoder('utf-8', { fatal: true });

// Text of bytes that are all below 0x80, or null when one is not. Short
// texts (names, most fields) are built from char codes, longer ones by the
// platform's decoder.
function asciiText(bytes) {
  const n = bytes.length;
  if (n <= 32) {
    let s = '';
    for (let i = 0; i < n; i++) {
      const c = bytes[i];
      if (c >= 0x80) return null;
      s += String.fromCharCode(c);
    }
    return s;
  }
  for (let i = 0; i < n; i++) if (bytes[i] >= 0x80) return null;
  return utf8Strict.decode(bytes);
}

// Length of the well-formed UTF-8 sequence at i, or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
function utf8SequenceLength(s, i) {
  const n = s.length;
  const c = s[i];
  if (c < 0x80) return 1;
  const cont = (k) => i + k < n && (s[i + k] & 0xc0) === 0x80;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c === 0xe0 && s[i + 1] < 0xa0) return 0;
    if (c === 0xed && s[i + 1] >= 0xa0) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c === 0xf0 && s[i + 1] < 0x90) return 0;
    if (c === 0xf4 && s[i + 1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// What a byte outside a well-formed UTF-8 sequence becomes: U+FFFD, its
// ISO 8859-1 character, or the lone surrogate U+DC80..U+DCFF.
const REPLACED = () => REPLACEMENT;
const LATIN1 = (byte) => byte;

// UTF-8, with each byte outside a well-formed sequence as fallback(byte).
function decodeUtf8(bytes, fallback) {
  const ascii = asciiText(bytes);
  if (ascii !== null) return ascii;
  try {
    // Well-formed throughout: the platform's decoder gives the same text.
    return utf8Strict.decode(bytes);
  } catch {
    // Some byte is not part of a well-formed sequence: go byte by byte.
  }
  const parts = [];
  let start = 0;
  let i = 0;
  while (i < bytes.length) {
    const length = utf8SequenceLength(bytes, i);
    if (length > 0) {
      i += length;
      continue;
    }
    if (i > start) parts.push(utf8Strict.decode(bytes.subarray(start, i)));
    parts.push(String.fromCharCode(fallback(bytes[i])));
    i += 1;
    start = i;
  }
  if (i > start) parts.push(utf8Strict.decode(bytes.subarray(start, i)));
  return parts.join('');
}

function decodeTable(bytes, high) {
  const ascii = asciiText(bytes);
  if (ascii !== null) return ascii;
  let s = '';
  for (let i = 0; i < bytes.length; i++) {
    const c = bytes[i];
    s += String.fromCharCode(c < 0x80 ? c : high[c - 0x80]);
  }
  return s;
}

const LATIN1_HIGH = Array.from({ length: 128 }, (_, i) => 0x80 + i);

/**
 * One decoding: `name` as hl7dump names it ("ISO-8859-2", "UTF-8",
 * "UTF-8, else ISO-8859-1") and `decode(bytes)` giving a string.
 */
export class TextDecoding {
  constructor(code) {
    this.code = code;
    if (code === CHARSET.UNICODE) {
      this.name = 'UTF-8';
      this.decode = (bytes) => decodeUtf8(bytes, REPLACED);
    } else if (code === CHARSET.ISO_8859_1) {
      this.name = 'ISO-8859-1';
      this.decode = (bytes) => decodeTable(bytes, LATIN1_HIGH);
    } else if (code >= CHARSET.ISO_8859_2 && code <= CHARSET.ISO_8859_9) {
      const part = code - CHARSET.ISO_8859_1 + 1;
      const high = ISO8859_HIGH[part];
      this.name = `ISO-8859-${part}`;
      this.decode = (bytes) => decodeTable(bytes, high);
    } else {
      this.name = 'UTF-8, else ISO-8859-1';
      this.decode = (bytes) => decodeUtf8(bytes, LATIN1);
    }
  }
}

const decodings = new Map();

/** The decoding for a character-set code (shared, stateless). */
export function decodingFor(code) {
  let decoding = decodings.get(code);
  if (decoding === undefined) {
    decoding = new TextDecoding(code);
    decodings.set(code, decoding);
  }
  return decoding;
}

/**
 * The decodings of one document, followed as its token stream goes by: a
 * TOKEN_CHARSET record switches the set at an MSH, and the switch holds for
 * that whole MSH segment and on, so a segment is decoded with the set in
 * force when it closes. Properties are decoded with the code ReaderCharset
 * reported.
 */
export class DocumentDecodings {
  constructor() {
    this.current = CHARSET.ASCII; // every document starts in ASCII until an MSH-18 says more
    this.used = [];
  }

  switchTo(code) {
    this.current = code;
  }

  /** The decoding for the segment that has just closed. */
  forSegment() {
    if (this.used.length === 0 || this.used[this.used.length - 1] !== this.current) {
      this.used.push(this.current);
    }
    return decodingFor(this.current);
  }

  /** The decodings the segments and then the properties used, each name once, joined by " then ". */
  names(propertiesCharset) {
    const names = [];
    for (const code of [...this.used, propertiesCharset]) {
      const name = decodingFor(code).name;
      if (!names.includes(name)) names.push(name);
    }
    return names.join(' then ');
  }
}
