// The encoding benchmark of src/tokenizer/tokenizer_bench.cpp, run with the reference library's
// Node binding on the same 1 MB text, for comparison. Not run in CI.
//   NODE_PATH=<scratch>/node_modules node tools/tokenizer_goldens/bench_node.js [tokenizer.json]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');

const licenses = ['Apache-2.0', 'Artistic', 'BSD', 'CC0-1.0', 'GFDL-1.2', 'GFDL-1.3', 'GPL-1', 'GPL-2',
  'GPL-3', 'LGPL-2', 'LGPL-2.1', 'LGPL-3', 'MPL-1.1', 'MPL-2.0'];
const cache = process.env.ZO_TOKENIZER_DATA ||
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'zo-engine', 'tokenizers');
const file = process.argv[2] || path.join(cache, 'qwen3', 'tokenizer.json');

(async () => {
  const corpus = Buffer.concat(licenses.map(n => fs.readFileSync(path.join('/usr/share/common-licenses', n))));
  let buf = Buffer.alloc(0);
  while (buf.length < 1000000) buf = Buffer.concat([buf, corpus]);
  const text = buf.subarray(0, 1000000).toString('utf8');  // the licences are ASCII
  let t0 = process.hrtime.bigint();
  const tok = Tokenizer.fromFile(file);
  console.log(`load: ${(Number(process.hrtime.bigint() - t0) / 1e9).toFixed(3)} s`);
  let best = 1e9, n = 0, digest = 0;
  for (let run = 0; run < 5; run++) {
    t0 = process.hrtime.bigint();
    const enc = await tok.encode(text, null, { addSpecialTokens: false });
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    const ids = enc.getIds();
    n = ids.length;
    // FNV-1a over the ids, as the C++ benchmark prints it.
    digest = 0x811C9DC5;
    for (const id of ids) digest = Math.imul((digest ^ id) >>> 0, 0x01000193) >>> 0;
    console.log(`encode run ${run + 1}: ${s.toFixed(3)} s`);
    best = Math.min(best, s);
  }
  console.log(`encode 1 MB: ${n} tokens (ids digest ${digest.toString(16).padStart(8, '0')}), best ${best.toFixed(3)} s (${(1 / best).toFixed(2)} MB/s)`);
})();
