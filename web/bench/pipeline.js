// The module's whole pipeline under node, in the shape of the native
// benchmark's host (bench/e2e_bench.cpp): create, open, every chunk into one
// buffer, charset, the property export and its give-back, destroy; nothing
// decoded. The document is held in memory and read through a stream over it.
//
//   node web/bench/pipeline.js --input FILE [--reps 7] [--wasm build/wasm/bin/hl7reader.wasm]
//
// Prints the median MB/s of input (10^6 bytes per second) over the
// repetitions after one warm-up, the module's linear memory after the runs
// (it never shrinks, so this is its peak), the host blocks' peak, and the
// process's peak resident memory.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ReaderModule, bytesSource } from '../src/host.js';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const input = option('--input');
const reps = Number(option('--reps', '7'));
const here = path.dirname(fileURLToPath(import.meta.url));
const wasmPath = option('--wasm', path.join(here, '../../build/wasm/bin/hl7reader.wasm'));
if (!input) {
  process.stderr.write('usage: node pipeline.js --input FILE [--reps N] [--wasm PATH]\n');
  process.exit(2);
}

const document = fs.readFileSync(input);
const module = await ReaderModule.instantiate(fs.readFileSync(wasmPath));
const once = () => module.run(bytesSource(document), { onChunk: null, readProperties: false, track: false });
// One tracked run first: it checks the module gives every block back and
// measures the host blocks' peak; it also grows the memory to the
// document's size, the warm-up.
const first = module.run(bytesSource(document), { onChunk: null, readProperties: false });
const rates = [];
for (let r = 0; r < reps; r++) {
  const start = process.hrtime.bigint();
  once();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  rates.push(document.length / seconds / 1e6);
}
rates.sort((a, b) => a - b);
const median = rates.length % 2 ? rates[(rates.length - 1) / 2] : (rates[rates.length / 2 - 1] + rates[rates.length / 2]) / 2;
const mb = (n) => (n / 1e6).toFixed(1);
console.log(`document: ${input}, ${mb(document.length)} MB, ${first.chunks} chunks, ${first.properties.length} properties, charset ${first.charset.code}`);
console.log(`wasm pipeline: median ${median.toFixed(1)} MB/s (min ${rates[0].toFixed(1)}, max ${rates[rates.length - 1].toFixed(1)}), ${reps} repetitions`);
console.log(`memory: linear memory ${mb(module.memory.buffer.byteLength)} MB, host blocks peak ${mb(first.peakHostBytes)} MB, `
  + `process peak RSS ${mb(process.resourceUsage().maxRSS * 1024)} MB`);
