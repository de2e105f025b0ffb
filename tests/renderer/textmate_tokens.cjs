// Tokenizes files with vscode-textmate over vscode-oniguruma, the reference
// the engine is compared with. Prints one JSON line per source line: a list of
// [start, end, scopes...] tokens. With TEXTMATE_TIME set it prints only
// {"lines": n, "ms": fastest of 3 runs} instead.
//
//   node textmate_tokens.cjs <node_modules> <tm-grammars.json> <scope> <file>...
const path = require('path');
const fs = require('fs');
const [modules, bundleFile, scope, ...files] = process.argv.slice(2);
const vsctm = require(path.join(modules, 'vscode-textmate'));
const oniguruma = require(path.join(modules, 'vscode-oniguruma'));

async function main() {
  const wasm = fs.readFileSync(path.join(modules, 'vscode-oniguruma', 'release', 'onig.wasm')).buffer;
  await oniguruma.loadWASM(wasm);
  const bundle = JSON.parse(fs.readFileSync(bundleFile, 'utf8'));
  const byScope = {};
  for (const g of Object.values(bundle)) byScope[g.scopeName] = g;
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (p) => new oniguruma.OnigScanner(p),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (s) => byScope[s] || null,
  });
  const grammar = await registry.loadGrammar(scope);
  if (process.env.TEXTMATE_TIME) {
    const lines = files.flatMap((f) => fs.readFileSync(f, 'utf8').split('\n'));
    let best = Infinity;
    for (let run = 0; run < 3; ++run) {
      const start = process.hrtime.bigint();
      let state = vsctm.INITIAL;
      for (const line of lines) state = grammar.tokenizeLine(line, state).ruleStack;
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
    }
    console.log(JSON.stringify({ lines: lines.length, ms: best }));
    return;
  }
  for (const file of files) {
    let state = vsctm.INITIAL;
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const r = grammar.tokenizeLine(line, state);
      state = r.ruleStack;
      console.log(JSON.stringify(r.tokens.map((t) => [t.startIndex, Math.min(t.endIndex, line.length), ...t.scopes])));
    }
  }
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
