// From chunks to the document a host shows: the element tree with decoded
// names and texts, the properties and the character set.
import { DocumentDecodings, decodingFor } from './charset.js';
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
  constructor({ onSegment = () => {} } = {}) {
    this.decodings = new DocumentDecodings();
    this.segments = 0;
    this.builder = new SegmentBuilder({
      onCharset: (code) => this.decodings.switchTo(code),
      onSegment: (raw) => {
        const decoding = this.decodings.forSegment();
        this.segments++;
        onSegment(decodeNode(raw, decoding), raw, decoding);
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
