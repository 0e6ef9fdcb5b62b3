// The viewer's look at the file's own bytes, beside what the module
// renders: which segment IDs the file holds and how often, where each
// message begins (its MSH line: control ID, type, time), which field values
// are longer than the 250 bytes a field is read into, and a search of the
// raw lines. Run in the worker (bundled before worker.js) on the bytes the
// module read, decompressed. Also here: gzip data read member after member
// with the browser's decompressor, its failures worded as hl7dump words them.
// Its own scope: the worker's bundle shares one scope, and only the object
// rawScan is seen from there.
const rawScan = (() => {
  const RAW_FIELD_LIMIT = 250;
  const RAW_TEXT_LIMIT = 2000; // bytes of a raw line handed to the page
  const RAW_LINES_SHOWN = 200;
  const CUT_TEXTS_KEPT = 20000;

  let rawFile = null; // { bytes, starts, ends, lines } of the document in view

  function growArray(array) {
    const bigger = new array.constructor(array.length * 2);
    bigger.set(array);
    return bigger;
  }

  const utf8Strict = new TextDecoder('utf-8', { fatal: true });
  const latin1 = new TextDecoder('latin1');
  function rawText(bytes) {
    try {
      return utf8Strict.decode(bytes);
    } catch {
      return latin1.decode(bytes);
    }
  }

  const isUpper = (b) => b >= 0x41 && b <= 0x5a;
  const isDigit = (b) => b >= 0x30 && b <= 0x39;

  // A field's bytes as the module cleans them: component and subcomponent
  // separators become spaces, escape sequences are dropped (an unterminated
  // one drops the rest).
  function cleanField(bytes, [component, , escape, subcomponent]) {
    const out = new Uint8Array(bytes.length);
    let n = 0;
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      if (b === component || b === subcomponent) {
        out[n++] = 0x20;
      } else if (b === escape) {
        const close = bytes.indexOf(escape, i + 1);
        if (close < 0) break;
        i = close;
      } else {
        out[n++] = b;
      }
    }
    return out.subarray(0, n);
  }

  // The fields of a line split at the separator (the ID is field 0; for MSH,
  // FHS and BHS the separator itself is field 1 and is not in the list, so
  // field k of the list is field k + 1 of the segment, as for other segments
  // field k is field k).
  function splitLine(line, separator) {
    const fields = [];
    let from = 0;
    for (let i = 0; i <= line.length; i++) {
      if (i === line.length || line[i] === separator) {
        fields.push(line.subarray(from, i));
        from = i + 1;
      }
    }
    return fields;
  }

  // The decoders of the ISO 8859 parts a document's decoding names (as
  // hl7dump names it: "ISO-8859-5", "ISO-8859-2 then UTF-8"), so that a cut
  // value is also known by the text the module's decoding gives it.
  function partDecoders(decoding) {
    const decoders = [];
    for (const [, part] of (decoding ?? '').matchAll(/ISO-8859-(\d+)/g)) {
      if (part !== '1') decoders.push(new TextDecoder(`iso-8859-${part}`));
    }
    return decoders;
  }

  // Scans the document's bytes: lines end at CR or LF; a line is a segment
  // when it begins with an ID (a capital letter, then two capitals or
  // digits) followed by the field separator or the end of the line; MSH, FHS
  // and BHS set the separator from their fourth byte, and MSH the encoding
  // characters from MSH-2 when it is four bytes long. decoding is the
  // document's, as read() reports it.
  function scanRaw(bytes, decoding) {
    const parts = partDecoders(decoding);
    let starts = new Uint32Array(1024);
    let ends = new Uint32Array(1024);
    let lines = 0;
    const counts = new Map(); // ID as a number -> count
    const messages = [];
    const cutTexts = new Set();
    let cutFields = 0;
    let separator = 0x7c;
    let encoding = [0x5e, 0x7e, 0x5c, 0x26];
    const length = bytes.length;
    for (let at = 0; at < length;) {
      let end = at;
      while (end < length && bytes[end] !== 0x0d && bytes[end] !== 0x0a) end++;
      if (end > at) {
        if (lines === starts.length) {
          starts = growArray(starts);
          ends = growArray(ends);
        }
        starts[lines] = at;
        ends[lines] = end;
        lines++;
        const n = end - at;
        const b0 = bytes[at];
        const b1 = bytes[at + 1];
        const b2 = bytes[at + 2];
        if (n >= 3 && isUpper(b0) && (isUpper(b1) || isDigit(b1)) && (isUpper(b2) || isDigit(b2))) {
          const id = (b0 << 16) | (b1 << 8) | b2;
          const header = id === 0x4d5348 || id === 0x464853 || id === 0x424853; // MSH, FHS, BHS
          if (header && n >= 4) separator = bytes[at + 3];
          if (n === 3 || bytes[at + 3] === separator) {
            counts.set(id, (counts.get(id) ?? 0) + 1);
            const line = bytes.subarray(at, end);
            let fields = null;
            if (id === 0x4d5348) {
              fields = splitLine(line, separator);
              const chars = fields[1] ?? new Uint8Array(0);
              encoding = chars.length === 4 ? [chars[0], chars[1], chars[2], chars[3]] : [0x5e, 0x7e, 0x5c, 0x26];
              const value = (k) => (fields[k] === undefined ? ''
                : rawText(cleanField(fields[k].subarray(0, RAW_FIELD_LIMIT), encoding)));
              messages.push({ line: lines, control: value(9), type: value(8), time: value(6) });
            }
            if (n > RAW_FIELD_LIMIT) {
              for (const field of fields ?? splitLine(line, separator)) {
                if (field.length <= RAW_FIELD_LIMIT) continue;
                cutFields++;
                if (cutTexts.size < CUT_TEXTS_KEPT) {
                  const cleaned = cleanField(field.subarray(0, RAW_FIELD_LIMIT), encoding);
                  cutTexts.add(rawText(cleaned));
                  cutTexts.add(latin1.decode(cleaned));
                  for (const decoder of parts) cutTexts.add(decoder.decode(cleaned));
                }
              }
            }
          }
        }
      }
      at = end + 1;
    }
    rawFile = { bytes, starts, ends, lines, cuts: cutTexts };
    const kinds = [...counts].map(([id, count]) => ({ id: String.fromCharCode(id >> 16, (id >> 8) & 0xff, id & 0xff), count }))
      .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    return { lines, kinds, messages, cutFields, cutTexts: [...cutTexts] };
  }

  // Marks the rows (of one segment's answer) whose text is a value that was cut.
  function markCuts(rows) {
    if (rawFile === null || rawFile.cuts.size === 0) return rows;
    for (const row of rows) if (row.text !== null && rawFile.cuts.has(row.text)) row.cut = true;
    return rows;
  }

  // The raw lines that hold the query, compared case-insensitively for
  // ASCII letters and byte for byte beyond (as UTF-8, and as ISO 8859-1 when
  // the query is not plain ASCII): how many lines, and the first ones with
  // their numbers, from 1.
  function searchRaw(query) {
    const found = { lines: 0, shown: [] };
    if (rawFile === null || query === '') return found;
    const fold = (b) => (b >= 0x41 && b <= 0x5a ? b + 0x20 : b);
    const needles = [new TextEncoder().encode(query.toLowerCase())];
    if (/[^\x00-\x7f]/.test(query) && /^[\x00-\xff]*$/.test(query)) {
      needles.push(Uint8Array.from(query.toLowerCase(), (c) => c.charCodeAt(0)));
    }
    const { bytes, starts, ends, lines } = rawFile;
    for (let l = 0; l < lines; l++) {
      const from = starts[l];
      const to = ends[l];
      let hit = false;
      for (const needle of needles) {
        const first = needle[0];
        const last = to - needle.length;
        for (let i = from; i <= last && !hit; i++) {
          if (fold(bytes[i]) !== first) continue;
          let k = 1;
          while (k < needle.length && fold(bytes[i + k]) === needle[k]) k++;
          if (k === needle.length) hit = true;
        }
        if (hit) break;
      }
      if (!hit) continue;
      found.lines++;
      if (found.shown.length < RAW_LINES_SHOWN) {
        const cut = to - from > RAW_TEXT_LIMIT;
        found.shown.push({ line: l + 1, text: rawText(bytes.subarray(from, cut ? from + RAW_TEXT_LIMIT : to)), cut });
      }
    }
    return found;
  }

  // ---- gzip ----------------------------------------------------------------------
  const GZIP_TRUNCATED = 'truncated gzip data (the compressed stream ends early)';

  function crc32Of(parts) {
    if (crc32Of.table === undefined) {
      crc32Of.table = new Uint32Array(256);
      for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        crc32Of.table[n] = c >>> 0;
      }
    }
    const table = crc32Of.table;
    let c = 0xffffffff;
    for (const part of parts) for (let i = 0; i < part.length; i++) c = table[(c ^ part[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // The browser's messages (zlib's, for bad data) in hl7dump's words.
  function gzipCause(error) {
    const text = String(error && error.message);
    if (/truncated/i.test(text)) return GZIP_TRUNCATED;
    const invalid = /not valid: (.*?)\.?$/.exec(text);
    if (invalid) return `corrupt gzip data: ${invalid[1]}`;
    return `corrupt gzip data (${text})`;
  }

  // Where the member that began at `at` ends: just past its trailer, the
  // CRC-32 and length of what it decompressed to.
  function memberEnd(data, at, parts, size) {
    const crc = crc32Of(parts);
    const trailer = [crc & 0xff, (crc >>> 8) & 0xff, (crc >>> 16) & 0xff, crc >>> 24,
      size & 0xff, (size >>> 8) & 0xff, (size >>> 16) & 0xff, (size >>> 24) & 0xff];
    for (let i = data.indexOf(trailer[0], at + 10); i >= 0 && i + 8 <= data.length; i = data.indexOf(trailer[0], i + 1)) {
      let k = 1;
      while (k < 8 && data[i + k] === trailer[k]) k++;
      if (k === 8) return i + 8;
    }
    return -1;
  }

  // The decompressed bytes of every gzip member, one after the other, as gzip
  // -d gives them. The browser's decompressor reads one member and calls what
  // follows it junk; the member's end is found by its trailer, and a next
  // member is read from there.
  async function gunzipMembers(data) {
    const parts = [];
    let total = 0;
    for (let at = 0; at < data.length;) {
      if (at > 0 && data[at] !== 0x1f) throw new Error('bytes after the end of the gzip data');
      if (data.length - at < 10) throw new Error(GZIP_TRUNCATED);
      if (data[at] !== 0x1f || data[at + 1] !== 0x8b) throw new Error('corrupt gzip data: incorrect header check');
      const member = [];
      let size = 0;
      let failure = null;
      const reader = new Blob([data.subarray(at)]).stream().pipeThrough(new DecompressionStream('gzip')).getReader();
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          member.push(value);
          size += value.length;
        }
      } catch (error) {
        failure = error;
      }
      parts.push(...member);
      total += size;
      if (failure === null) break;
      // The decompressor fails on whatever follows a whole member (as junk,
      // or as a cut header); the member is whole when its trailer is there.
      const end = memberEnd(data, at, member, size);
      if (end < 0 || end >= data.length) {
        throw new Error(/junk/i.test(String(failure && failure.message)) ? 'bytes after the end of the gzip data' : gzipCause(failure));
      }
      at = end;
    }
    const bytes = new Uint8Array(total);
    let offset = 0;
    for (const part of parts) {
      bytes.set(part, offset);
      offset += part.length;
    }
    return bytes;
  }

  return { scanRaw, markCuts, searchRaw, gunzipMembers };
})();
