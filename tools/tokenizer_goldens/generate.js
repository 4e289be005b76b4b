// Regenerates the tokenizer goldens with the reference library's Node binding (npm package
// "tokenizers"). Not run in CI. Usage, from a scratch folder outside the repo:
//   npm install tokenizers
//   NODE_PATH=$PWD/node_modules node <repo>/tools/tokenizer_goldens/generate.js
// Real tokenizer files are read from the set-up step's cache (ZO_TOKENIZER_DATA or
// ~/.cache/zo-engine/tokenizers); small hand-written ones from src/tokenizer/testdata/small.
// Goldens are written to src/tokenizer/testdata/goldens/<name>.json.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');

const repo = path.resolve(__dirname, '..', '..');
const cache = process.env.ZO_TOKENIZER_DATA ||
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'zo-engine', 'tokenizers');
const real = ['qwen3', 'llama3', 'gemma3', 'deepseek_v3', 'llama2', 'gptoss'];
const smallDir = path.join(repo, 'src/tokenizer/testdata/small');
const outDir = path.join(repo, 'src/tokenizer/testdata/goldens');
const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));

// Small deterministic generator for the random decode cases.
function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s; };
}

async function goldens(name, file) {
  const json = JSON.parse(fs.readFileSync(file, 'utf8'));
  const tok = Tokenizer.fromFile(file);
  const added = (json.added_tokens || []);
  const texts = corpus.slice();
  // Added tokens inside text: a few special and non-special ones.
  const picks = added.filter(t => t.special).slice(0, 3).concat(added.filter(t => !t.special).slice(0, 2));
  for (let i = 0; i < picks.length; i++) {
    const a = picks[i].content, b = picks[(i + 1) % picks.length].content;
    texts.push(`${a}Hello${b} world ${a}\n${b}end`);
    texts.push(`text before ${a} and after`);
  }
  const cases = [];
  for (const text of texts) {
    const plain = await tok.encode(text, null, { addSpecialTokens: false });
    const special = await tok.encode(text, null, { addSpecialTokens: true });
    const ids = plain.getIds();
    cases.push({
      text,
      ids,
      ids_special: special.getIds(),
      decoded: await tok.decode(ids, false),
      decoded_skip: await tok.decode(ids, true),
    });
  }
  // Decoding arbitrary id sequences (partial byte sequences, special tokens mid-stream).
  const vocabSize = Object.keys(json.model.vocab).length;
  const next = rng(name.length * 7919 + 17);
  const decodes = [];
  for (let k = 0; k < 8; k++) {
    const ids = [];
    for (let j = 0; j < 12; j++) {
      const r = next();
      if (added.length && r % 5 === 0) ids.push(added[r % added.length].id);
      else ids.push(r % vocabSize);
    }
    decodes.push({ ids, decoded: await tok.decode(ids, false), decoded_skip: await tok.decode(ids, true) });
  }
  const out = path.join(outDir, `${name}.json`);
  fs.writeFileSync(out, JSON.stringify({ tokenizer: name, cases, decodes }) + '\n');
  console.log(`${name}: ${cases.length} cases -> ${path.relative(repo, out)}`);
}

(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const only = process.argv.slice(2);
  for (const name of real) {
    if (only.length && !only.includes(name)) continue;
    await goldens(name, path.join(cache, name, 'tokenizer.json'));
  }
  if (fs.existsSync(smallDir)) {
    for (const f of fs.readdirSync(smallDir).sort()) {
      const name = path.basename(f, '.json');
      if (only.length && !only.includes(name)) continue;
      await goldens(name, path.join(smallDir, f));
    }
  }
})().catch(e => { console.error(e); process.exit(1); });
