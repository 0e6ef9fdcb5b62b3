// Stages the npm package and builds the viewer page:
//
//   node tools/build-package.js WEB_DIR HL7READER_CORE_WASM HL7DUMP_WASM_JS OUT_DIR
//
// OUT_DIR gets package.json, README.md, src/ (the modules and the .d.ts),
// src/hl7reader.wasm (the module and the host kit, web/core), bin/ (hl7dump-wasm: hl7dump compiled by emscripten,
// its glue as a CommonJS script with the .wasm beside it) and
// viewer/hl7viewer.html. The page is one
// self-contained file, so that it works from file:// (where a page can load
// neither a worker script nor a .wasm by URL): its style and script inline,
// allowed by their hashes in its Content-Security-Policy; the worker's
// source (the package's glue, src/core.js, then viewer/raw_scan.js and
// viewer/worker.js) and the reader's wasm (base64) in a non-executed script block, started as a blob worker.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const [webDir, wasmPath, dumpPath, outDir] = process.argv.slice(2);
if (!webDir || !wasmPath || !dumpPath || !outDir) {
  process.stderr.write('usage: node build-package.js WEB_DIR HL7READER_CORE_WASM HL7DUMP_WASM_JS OUT_DIR\n');
  process.exit(2);
}

const read = (p) => fs.readFileSync(path.join(webDir, p), 'utf8');
const write = (p, text) => {
  const target = path.join(outDir, p);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, text);
};

// ---- The package -------------------------------------------------------------
for (const name of fs.readdirSync(path.join(webDir, 'src'))) {
  if (name.endsWith('.js') || name.endsWith('.d.ts')) write(`src/${name}`, read(`src/${name}`));
}
// The package is ESM ("type": "module"); emscripten's glue is CommonJS.
const cli = path.join(outDir, 'bin/hl7dump-wasm.cjs');
write('bin/hl7dump-wasm.cjs', `#!/usr/bin/env node\n${fs.readFileSync(dumpPath, 'utf8')}`);
fs.chmodSync(cli, 0o755);
fs.copyFileSync(dumpPath.replace(/\.js$/, '.wasm'), path.join(outDir, 'bin/hl7dump-wasm.wasm'));
write('package.json', read('package.json'));
write('README.md', read('README.md'));
const wasm = fs.readFileSync(wasmPath);
fs.writeFileSync(path.join(outDir, 'src/hl7reader.wasm'), wasm);

// ---- The viewer page -------------------------------------------------------------
// The worker runs as one classic script: the package's modules in the order
// they import each other, their import lines dropped and export keywords
// taken off, inside one function scope.
const WORKER_MODULES = ['src/core.js'];
function scriptOf(file) {
  return read(file)
    .split('\n')
    .filter((line) => !/^import .* from '\.\/[a-z0-9]+\.js';$/.test(line))
    .map((line) => line.replace(/^export (const|let|function|function\*|class|async function) /, '$1 '))
    .join('\n');
}
for (const file of WORKER_MODULES) {
  if (/^export \{/m.test(read(file))) throw new Error(`${file}: re-exports cannot be bundled`);
}
const workerSource = [
  '"use strict";',
  '(() => {',
  `const HL7READER_WASM_BASE64 = "${wasm.toString('base64')}";`,
  ...WORKER_MODULES.map(scriptOf),
  read('viewer/raw_scan.js'),
  read('viewer/worker.js'),
  '})();',
].join('\n');

const sha256 = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const escapeScript = (text) => text.replace(/<\/script/gi, '<\\/script');
const style = read('viewer/viewer.css');
const script = escapeScript(read('viewer/viewer.js'));
// No request may leave the page: nothing loads from anywhere but the page
// itself (its hashed style and script), the worker comes from a blob, and
// the module is compiled from bytes.
const policy = [
  "default-src 'none'",
  `script-src ${sha256(script)} 'wasm-unsafe-eval'`,
  'worker-src blob:',
  `style-src ${sha256(style)}`,
  'img-src data:',
  "connect-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join('; ');

let page = read('viewer/index.html');
const fill = (marker, text) => {
  if (!page.includes(marker)) throw new Error(`viewer/index.html has no ${marker}`);
  page = page.replace(marker, () => text);
};
fill('@POLICY@', policy);
fill('@STYLE@', style);
fill('@WORKER@', escapeScript(workerSource));
fill('@SCRIPT@', script);
write('viewer/hl7viewer.html', page);
