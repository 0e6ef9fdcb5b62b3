// From chunks to the document a host shows: the element tree with decoded
// names and texts, the properties and the character set, and the same as
// hl7dump's JSON line.
import { DocumentDecodings, charsetName, decodingFor, fileNameText } from './charset.js';
import { SegmentBuilder } from './records.js';

function decodeNode(node, decoding) {
  const element = { name: decoding.decode(node.name), marks: node.marks, elements: [] };
  if (node.text !== null) element.text = decoding.decode(node.text);
  for (const child of node.children) element.elements.push(decodeNode(child, decoding));
  return element;
}

/**
 * Follows a document's chunks as they arrive. onSegment(element, raw,
 * decoding) gets every segment decoded with the character set in force
 * when it closed; raw is the undecoded node (see records.js).
 */
export class DocumentWalker {
  constructor({ onSegment = () => {}, decode = true } = {}) {
    this.decodings = new DocumentDecodings();
    this.segments = 0;
    this.builder = new SegmentBuilder({
      onCharset: (code) => this.decodings.switchTo(code),
      onSegment: (raw) => {
        const decoding = this.decodings.forSegment();
        this.segments++;
        onSegment(decode ? decodeNode(raw, decoding) : null, raw, decoding);
      },
    });
  }

  chunk(bytes, index) {
    this.builder.addChunk(bytes, index);
  }

  finish() {
    this.builder.finish();
  }
}

/** The properties decoded with the code ReaderCharset reported. */
export function decodeProperties(properties, charset) {
  const decoding = decodingFor(charset);
  return properties.map(({ key, value }) => ({
    key: decoding.decode(key),
    value: value === null ? null : decoding.decode(value),
  }));
}

function elementJson(raw, decoding) {
  let out = `{"name":${JSON.stringify(decoding.decode(raw.name))}`;
  const hasText = raw.text !== null;
  if (hasText) out += `,"text":${JSON.stringify(decoding.decode(raw.text))}`;
  if (raw.children.length > 0 || !hasText) {
    out += ',"elements":[';
    for (let i = 0; i < raw.children.length; i++) {
      if (i > 0) out += ',';
      out += elementJson(raw.children[i], decoding);
    }
    out += ']';
  }
  return out + '}';
}

/**
 * hl7dump's JSON for one document: call segment() for each segment as it
 * closes, then end() for the whole line (with its newline). The segments'
 * JSON goes to body.append(text) as it is made, when a body is given (the
 * head, which names the byte count and the decodings, is known only at the
 * end); then head() and tail() give the rest of the line. sections:
 * { elements, properties, charset }, all true by default.
 */
export class JsonLine {
  constructor(nameBytes, sections = {}, body = null) {
    this.name = fileNameText(nameBytes);
    this.sections = { elements: true, properties: true, charset: true, ...sections };
    this.body = body;
    this.parts = [];
    this.count = 0;
  }

  segment(raw, decoding) {
    if (!this.sections.elements) return;
    const text = (this.count++ > 0 ? ',' : '') + elementJson(raw, decoding);
    if (this.body !== null) this.body.append(text); else this.parts.push(text);
  }

  head({ bytes, charset }, decodings) {
    const code = charset.code;
    let head = `{"file":${JSON.stringify(this.name)},"bytes":${bytes}`;
    if (this.sections.charset) {
      head += `,"charset":{"code":${code},"name":${JSON.stringify(charsetName(code))}}`;
    }
    head += `,"decoding":${JSON.stringify(decodings.names(code))}`;
    if (this.sections.elements) head += ',"elements":[';
    return head;
  }

  tail({ charset, properties }) {
    let tail = this.sections.elements ? ']' : '';
    if (this.sections.properties) {
      const decoding = decodingFor(charset.code);
      tail += ',"properties":[';
      tail += properties.map(({ key, value }) =>
        `{"key":${JSON.stringify(decoding.decode(key))},"value":${
          value === null ? 'null' : JSON.stringify(decoding.decode(value))}}`).join(',');
      tail += ']';
    }
    return `${tail}}\n`;
  }

  /** The whole line, when no body was given. */
  end(result, decodings) {
    return this.head(result, decodings) + this.parts.join('') + this.tail(result);
  }
}
