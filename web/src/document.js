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
 * hl7dump's JSON for one document, line by line: call segment() for each
 * segment as it closes, then end() for the whole line (with its newline).
 * sections: { elements, properties, charset }, all true by default.
 */
export class JsonLine {
  constructor(nameBytes, sections = {}) {
    this.name = fileNameText(nameBytes);
    this.sections = { elements: true, properties: true, charset: true, ...sections };
    this.parts = [];
  }

  segment(raw, decoding) {
    if (this.sections.elements) this.parts.push(elementJson(raw, decoding));
  }

  end({ bytes, charset, properties }, decodings) {
    const code = charset.code;
    let head = `{"file":${JSON.stringify(this.name)},"bytes":${bytes}`;
    if (this.sections.charset) {
      head += `,"charset":{"code":${code},"name":${JSON.stringify(charsetName(code))}}`;
    }
    head += `,"decoding":${JSON.stringify(decodings.names(code))}`;
    let tail = '';
    if (this.sections.elements) head += ',"elements":[';
    if (this.sections.elements) tail += ']';
    if (this.sections.properties) {
      const decoding = decodingFor(code);
      tail += ',"properties":[';
      tail += properties.map(({ key, value }) =>
        `{"key":${JSON.stringify(decoding.decode(key))},"value":${
          value === null ? 'null' : JSON.stringify(decoding.decode(value))}}`).join(',');
      tail += ']';
    }
    tail += '}\n';
    return head + this.parts.join(',') + tail;
  }
}
