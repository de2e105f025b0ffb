// Counts tokens with the npm package's own (WASM) encoder, for comparison.
//   node tiktoken_counts.cjs <package dir> <texts.json> [repeat]
// Reads a JSON array of texts; prints {"<encoding>": [count per text], ...}
// and, with a repeat count, the fastest encoding time of all texts in ms.
const fs = require("fs");
const path = require("path");
const [packageDir, textsFile, repeatArg] = process.argv.slice(2);
const { get_encoding } = require(path.join(packageDir, "tiktoken.cjs"));
const texts = JSON.parse(fs.readFileSync(textsFile, "utf8"));
const repeat = Number(repeatArg || 0);
const out = {};
for (const name of ["o200k_base", "cl100k_base", "p50k_base"]) {
  const enc = get_encoding(name);
  out[name] = texts.map((t) => enc.encode(t, "all").length);
  if (repeat > 0) {
    let best = Infinity;
    for (let i = 0; i < repeat; i++) {
      const start = process.hrtime.bigint();
      for (const t of texts) enc.encode(t, "all");
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
    }
    out[name + "_ms"] = best;
  }
  enc.free();
}
process.stdout.write(JSON.stringify(out));
