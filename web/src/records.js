// Token records, read from the record format alone:
//
//   offset 0  kind (u8)
//   offset 1  record length (u32 little-endian), counting the whole record
//   offset 5  payload
//     TOKEN_TEXT     u32 n, n text bytes                            length n + 9
//     TOKEN_MARK     u8 mark value                                  length 6
//     TOKEN_CHARSET  u32 character-set code                         length 9
//     TOKEN_ELEMENT  u8 flag (1 open, 0 close), u32 n, n name bytes  length n + 10
//
// Records are packed and never cross from one chunk into the next. A record
// of a kind the format does not define is passed over by its length; a
// length below its kind's, or one that runs past the chunk, is a broken
// stream.

export const TOKEN = Object.freeze({ TEXT: 0, MARK: 3, CHARSET: 27, ELEMENT: 31 });

/** A token stream that breaks the record format or the element structure. */
export class TokenStreamError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TokenStreamError';
  }
}

function u32(b, i) {
  return (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24)) >>> 0;
}

function fail(chunk, offset, what) {
  return new TokenStreamError(`chunk ${chunk} offset ${offset}: ${what}`);
}

/**
 * The records of one chunk (a Uint8Array of the bytes ReaderNextChunk handed
 * over), in order: { kind, length, offset, known, flag?, charset?, bytes? },
 * where bytes is a view into the chunk (an element's name or a text).
 * Throws TokenStreamError on bad framing.
 */
export function* records(chunk, chunkIndex = 0) {
  const size = chunk.length;
  let offset = 0;
  while (offset < size) {
    const record = readRecord(chunk, chunkIndex, offset);
    yield record;
    offset += record.length;
  }
}

/** The record at offset, checked; see records(). */
export function readRecord(b, chunkIndex, offset) {
  const left = b.length - offset;
  if (left < 5) {
    throw fail(chunkIndex, offset, `record header cut by the chunk end (${left} bytes left)`);
  }
  const kind = b[offset];
  const length = u32(b, offset + 1);
  let minimum = 5;
  let fixed = false;
  let known = true;
  switch (kind) {
    case TOKEN.TEXT: minimum = 9; break;
    case TOKEN.MARK: minimum = 6; fixed = true; break;
    case TOKEN.CHARSET: minimum = 9; fixed = true; break;
    case TOKEN.ELEMENT: minimum = 10; break;
    default: known = false;
  }
  if (fixed ? length !== minimum : length < minimum) {
    throw fail(chunkIndex, offset, `kind ${kind} with record length ${length}`);
  }
  if (length > left) {
    throw fail(chunkIndex, offset, `record of ${length} bytes crosses the chunk end (${left} bytes left)`);
  }
  const record = { kind, length, offset, known };
  switch (kind) {
    case TOKEN.TEXT: {
      const n = u32(b, offset + 5);
      if (n + 9 !== length) {
        throw fail(chunkIndex, offset, `text of ${n} bytes in a record of length ${length}`);
      }
      record.bytes = b.subarray(offset + 9, offset + length);
      break;
    }
    case TOKEN.MARK:
      record.flag = b[offset + 5];
      break;
    case TOKEN.CHARSET:
      record.charset = u32(b, offset + 5);
      break;
    case TOKEN.ELEMENT: {
      const flag = b[offset + 5];
      if (flag !== 0 && flag !== 1) throw fail(chunkIndex, offset, `element flag ${flag}`);
      const n = u32(b, offset + 6);
      if (n + 10 !== length) {
        throw fail(chunkIndex, offset, `element name of ${n} bytes in a record of length ${length}`);
      }
      record.flag = flag;
      record.bytes = b.subarray(offset + 10, offset + length);
      break;
    }
    default:
      break;
  }
  return record;
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function joinBytes(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

/**
 * Builds elements from records as the chunks come, one top-level element
 * (a segment) at a time. A raw node is { name: Uint8Array, text:
 * Uint8Array | null, marks: number[], children: node[] }; the texts of all
 * text records directly inside an element are joined (a text split over
 * records, or text after a child, comes back whole). onSegment(node) is
 * called when a top-level element closes, onCharset(code) for each
 * TOKEN_CHARSET record. Throws TokenStreamError with the kind of fault.
 */
export class SegmentBuilder {
  constructor({ onSegment, onCharset }) {
    this.onSegment = onSegment;
    this.onCharset = onCharset;
    this.open = [];
  }

  /** Takes the records of one chunk; the chunk's bytes must stay unchanged. */
  addChunk(chunk, chunkIndex) {
    const open = this.open;
    const size = chunk.length;
    let offset = 0;
    while (offset < size) {
      let record;
      try {
        record = readRecord(chunk, chunkIndex, offset);
      } catch (error) {
        throw new TokenStreamError(`bad token stream: ${error.message}`);
      }
      offset += record.length;
      if (!record.known) continue;
      switch (record.kind) {
        case TOKEN.ELEMENT:
          if (record.flag === 1) {
            open.push({ name: record.bytes, text: null, marks: [], children: [] });
            break;
          }
          if (open.length === 0) {
            throw this.bad(chunkIndex, record, `close of "${latin1(record.bytes)}" with no element open`);
          }
          if (!sameBytes(open[open.length - 1].name, record.bytes)) {
            throw this.bad(chunkIndex, record,
              `close of "${latin1(record.bytes)}" while "${latin1(open[open.length - 1].name)}" is open`);
          }
          {
            const done = open.pop();
            if (open.length === 0) {
              this.onSegment(done);
            } else {
              open[open.length - 1].children.push(done);
            }
          }
          break;
        case TOKEN.TEXT: {
          if (open.length === 0) throw this.bad(chunkIndex, record, 'text outside every element');
          const top = open[open.length - 1];
          top.text = top.text === null ? record.bytes : joinBytes(top.text, record.bytes);
          break;
        }
        case TOKEN.MARK:
          if (open.length === 0) throw this.bad(chunkIndex, record, 'mark outside every element');
          open[open.length - 1].marks.push(record.flag);
          break;
        case TOKEN.CHARSET:
          this.onCharset(record.charset);
          break;
        default:
          break;
      }
    }
  }

  /** Throws when an element is still open at the end of the stream. */
  finish() {
    if (this.open.length > 0) {
      const name = latin1(this.open[this.open.length - 1].name);
      throw new TokenStreamError(`bad element structure: element "${name}" never closed`);
    }
  }

  bad(chunkIndex, record, what) {
    return new TokenStreamError(`bad element structure: chunk ${chunkIndex} offset ${record.offset}: ${what}`);
  }
}

function latin1(bytes) {
  let s = '';
  for (const c of bytes) s += String.fromCharCode(c);
  return s;
}
