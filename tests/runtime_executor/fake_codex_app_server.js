// A stand-in for the Codex app-server in tests: JSON-RPC, one message per
// line on stdin/stdout. A turn streams a greeting; a turn whose input text
// contains "approval" first asks to run a command and finishes once answered.
// A turn about "stall" never ends. "exit/now" ends the process;
// "never/answers" and "turn/interrupt" get no response.
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let turns = 0;
const finish = (threadId, turnId, text) => {
  send({ method: 'item/agentMessage/delta', params: { threadId, turnId, delta: text } });
  send({ method: 'turn/completed', params: { threadId, turn: { id: turnId, status: 'completed' } } });
};
const waiting = new Map();
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === undefined && m.id !== undefined) {
    const turn = waiting.get(m.id);
    if (turn) {
      waiting.delete(m.id);
      const decision = m.result && m.result.decision;
      finish(turn.threadId, turn.turnId, ` Command ${decision}.`);
    }
    return;
  }
  switch (m.method) {
    case 'initialize': return send({ id: m.id, result: { userAgent: 'fake' } });
    case 'initialized': return;
    case 'thread/start': return send({ id: m.id, result: { thread: { id: 'th-fake' } } });
    case 'thread/resume': return send({ id: m.id, result: {} });
    case 'turn/start': {
      const turnId = `tu-${++turns}`;
      const threadId = m.params.threadId;
      send({ id: m.id, result: { turn: { id: turnId } } });
      const text = (m.params.input || []).map((i) => i.text || '').join(' ');
      if (text.includes('stall')) return;
      if (text.includes('approval')) {
        send({ method: 'item/agentMessage/delta', params: { threadId, turnId, delta: 'Asking first.' } });
        waiting.set(900 + turns, { threadId, turnId });
        send({ id: 900 + turns, method: 'item/commandExecution/requestApproval',
               params: { threadId, turnId, itemId: `cmd-${turns}`, command: ['make', 'test'] } });
      } else {
        finish(threadId, turnId, `Hello from Codex: ${text}`);
      }
      return;
    }
    case 'exit/now': return process.exit(0);
    case 'never/answers': return;
    case 'turn/interrupt': return;
    default: return send({ id: m.id, error: { code: -32601, message: `unknown method ${m.method}` } });
  }
});
