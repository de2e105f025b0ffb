// A scripted Codex app-server for the client's tests: JSON-RPC, one message
// per line. It keeps every line it reads in $CODEX_HOME/received.log and takes
// its scenario from $CODEX_HOME/scenario.json (the only place the scrubbed
// environment lets a test reach it), read again for each line; each start
// adds its pid to pids.log.
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const home = process.env.CODEX_HOME;
const readScenario = () => {
  try { return JSON.parse(fs.readFileSync(path.join(home, 'scenario.json'), 'utf8')); } catch (e) { return {}; }
};
let scenario = readScenario();
fs.appendFileSync(path.join(home, 'pids.log'), process.pid + '\n');
const out = (text) => process.stdout.write(text);
const send = (m) => out(JSON.stringify(m) + '\n');
// A stubborn child: deaf to SIGTERM, and alive after its input ends.
if (scenario.ignoreTerm) { process.on('SIGTERM', () => {}); setInterval(() => {}, 1000); }
const held = [];
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  fs.appendFileSync(path.join(home, 'received.log'), line + '\n');
  scenario = readScenario();
  const m = JSON.parse(line);
  const p = m.params || {};
  switch (m.method) {
    case 'initialize':
      if (scenario.silentInit) return;
      if (scenario.exitOnInit) process.exit(3);
      return send({ id: m.id, result: { codexHome: home, userAgent: 'scripted' } });
    case 'initialized': return;
    case 'test/echo': return send({ id: m.id, result: p });
    case 'test/env': return send({ id: m.id, result: process.env });
    case 'test/pid': return send({ id: m.id, result: process.pid });
    case 'test/silent': return;
    // Exits, leaving a program of its group that holds its output open.
    case 'test/orphan':
      require('child_process').spawn('/bin/sleep', ['60'], { stdio: ['ignore', 'inherit', 'ignore'] }).unref();
      send({ id: m.id, result: null });
      return setTimeout(() => process.exit(0), 20);
    // Stops reading its input for good.
    case 'test/deaf':
      rl.pause(); process.stdin.pause(); setInterval(() => {}, 1000);
      return send({ id: m.id, result: null });
    case 'test/errorNull': return send({ id: m.id, error: null });
    case 'test/idOnly': send({ id: m.id }); return;
    case 'test/hold': held.push(m.id); return;
    case 'test/release':
      // Answers the held requests last first, then this one.
      while (held.length) { const id = held.pop(); send({ id, result: { answered: id } }); }
      return send({ id: m.id, result: null });
    case 'test/late':
      return setTimeout(() => send({ id: m.id, result: 'late' }), p.afterMs);
    case 'test/lines':
      out('\n');
      out('not json\n');
      out(JSON.stringify({ method: 'crlf/event', params: { ok: true } }) + '\r\n');
      out(JSON.stringify({ id: 2.5, method: 'fraction/id' }) + '\n');
      out(JSON.stringify({ id: 'x', result: 1 }) + '\n');
      return out(JSON.stringify({ id: m.id, result: 'after' }) + '\r\n');
    case 'test/notify':
      for (let i = 0; i < p.count; i++) send({ method: 'test/tick', params: { i } });
      return send({ id: m.id, result: p.count });
    case 'test/ask':
      return send({ id: p.id, method: 'item/commandExecution/requestApproval', params: p.params });
    // `count` lines "<line> <i>" on one stream, after `rawHex` (bytes as they are).
    case 'test/flood': {
      const stream = p.stream === 'stderr' ? process.stderr : process.stdout;
      if (p.rawHex) stream.write(Buffer.from(p.rawHex, 'hex'));
      let text = '';
      for (let i = 0; i < p.count; i++) text += `${p.line} ${i}\n`;
      stream.write(text);
      return setTimeout(() => send({ id: m.id, result: null }), 50);
    }
    case 'test/stderr':
      for (const l of p.lines) process.stderr.write(l + '\n');
      return setTimeout(() => send({ id: m.id, result: null }), 50);
    case 'account/read': return send({ id: m.id, result: scenario.account || { account: null, requiresOpenaiAuth: true } });
    case 'account/login/start': return send({ id: m.id, result: scenario.login || {} });
    case 'account/login/cancel': return send({ id: m.id, result: {} });
    case 'account/logout': return send({ id: m.id, result: {} });
    case 'model/list': {
      const answer = () => send({ id: m.id, result: scenario.models || { data: [] } });
      return scenario.modelsAfterMs ? setTimeout(answer, scenario.modelsAfterMs) : answer();
    }
    default:
      if (m.method === undefined) return;  // an answer to one of our requests
      return send({ id: m.id, error: { code: -32601, message: `unknown method ${m.method}` } });
  }
});
