// A Codex app-server that misbehaves on purpose, for the runs that meet it.
// It answers the handshake and the thread requests as the real one does; a
// turn's input text names what it does next ("mode=<name>"). Each start adds
// its pid to $CODEX_HOME/pids.log; every line it reads goes to received.log.
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const home = process.env.CODEX_HOME;
fs.appendFileSync(path.join(home, 'pids.log'), process.pid + '\n');
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
// Writes `total` bytes of `text` repeated, waiting for the pipe to drain;
// then `done`.
const flood = (stream, text, total, done) => {
  const chunk = text.repeat(Math.max(1, Math.floor((1 << 20) / text.length)));
  let left = total;
  const more = () => {
    while (left > 0) {
      const piece = left >= chunk.length ? chunk : chunk.slice(0, left);
      left -= piece.length;
      if (!stream.write(piece)) return stream.once('drain', more);
    }
    if (done) done();
  };
  more();
};
const delta = (threadId, turnId, text) =>
  send({ method: 'item/agentMessage/delta', params: { threadId, turnId, delta: text } });
const complete = (threadId, turnId) =>
  send({ method: 'turn/completed', params: { threadId, turn: { id: turnId, status: 'completed' } } });
const finish = (threadId, turnId, text) => { delta(threadId, turnId, text); complete(threadId, turnId); };
let turns = 0;
const turn = (threadId, turnId, mode) => {
  switch (mode) {
    // One line that never ends.
    case 'endless-line':
      process.stdout.write('{"method":"item/agentMessage/delta","params":{"delta":"');
      return flood(process.stdout, 'x', 400 << 20, () => setInterval(() => {}, 1000));
    // Millions of empty lines, then the answer.
    case 'empty-lines':
      return flood(process.stdout, '\n', 1 << 20, () => finish(threadId, turnId, 'after the blank lines'));
    case 'bad-utf8':
      process.stdout.write(Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a]));
      return setInterval(() => {}, 1000);
    // Deltas far past any real answer.
    case 'huge-answer': {
      const piece = 'y'.repeat(1 << 20);
      let n = 0;
      const more = () => {
        while (n < 40) {
          n++;
          if (!process.stdout.write(JSON.stringify({ method: 'item/agentMessage/delta',
                                                     params: { threadId, turnId, delta: piece } }) + '\n')) {
            return process.stdout.once('drain', more);
          }
        }
        complete(threadId, turnId);
      };
      return more();
    }
    case 'burst':
      for (let i = 0; i < 100000; i++) delta(threadId, turnId, 'a');
      return complete(threadId, turnId);
    case 'deep':
      process.stdout.write('['.repeat(100000) + ']'.repeat(100000) + '\n');
      return finish(threadId, turnId, 'after the deep line');
    case 'numbers':
      process.stdout.write('{"method":"item/agentMessage/delta","params":{"threadId":"' + threadId + '","turnId":"' +
                           turnId + '","delta":"n","n":1' + '0'.repeat(100000) + ',"e":1e999999,"m":-1e-999999}}\n');
      return finish(threadId, turnId, ' after the numbers');
    case 'wide': {
      const params = { threadId, turnId, delta: 'w' };
      for (let i = 0; i < 10000; i++) params['k' + i] = i;
      send({ method: 'item/agentMessage/delta', params });
      return finish(threadId, turnId, ' after the wide message');
    }
    // Tiny values filling a line just under the line bound, over and over.
    case 'tiny-values': {
      const line = '{"method":"x/tiny","params":[' + '[],'.repeat(5 << 20) + '[]]}\n';
      let n = 0;
      const more = () => {
        while (n < 3) {
          n++;
          if (!process.stdout.write(line)) return process.stdout.once('drain', more);
        }
        finish(threadId, turnId, 'after the tiny values');
      };
      return more();
    }
    case 'unasked-answers':
      for (let i = 0; i < 300; i++) send({ id: 100000 + i, result: { nobody: 'asked' } });
      send({ id: 5, error: { code: 1, message: 'for nobody' } });
      return finish(threadId, turnId, 'after the stray answers');
    case 'close-stdout':
      fs.closeSync(1);
      return setInterval(() => {}, 1000);
    case 'exit-mid':
      delta(threadId, turnId, 'half an answer');
      return setTimeout(() => process.exit(7), 50);
    case 'stderr-flood':
      return flood(process.stderr, 'stderr noise line\n', 32 << 20, () => finish(threadId, turnId, 'after the noise'));
    case 'stderr-no-newline':
      return flood(process.stderr, 'z', 64 << 20, () => finish(threadId, turnId, 'after the endless stderr line'));
    case 'stderr-bad-utf8':
      process.stderr.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0x0a]));
      // Keeps writing to its standard error, as an agent that logs does.
      return flood(process.stderr, 'later log line\n', 4 << 20, () => finish(threadId, turnId, 'after the bad log line'));
    // A turn that never ends, in a child that stays up.
    case 'stall':
      return setInterval(() => {}, 1000);
    default:
      return finish(threadId, turnId, 'plain answer');
  }
};
rl.on('line', (line) => {
  fs.appendFileSync(path.join(home, 'received.log'), line.slice(0, 400) + '\n');
  const m = JSON.parse(line);
  if (m.method === undefined) return;
  switch (m.method) {
    case 'initialize': return send({ id: m.id, result: { userAgent: 'hostile' } });
    case 'initialized': return;
    case 'thread/start': return send({ id: m.id, result: { thread: { id: 'th-hostile' } } });
    case 'thread/resume': return send({ id: m.id, result: {} });
    case 'turn/start': {
      const turnId = `tu-${++turns}`;
      const text = (m.params.input || []).map((i) => i.text || '').join(' ');
      const mode = (/mode=([a-z0-9-]+)/.exec(text) || [])[1];
      if (mode === 'silent-start') return;
      send({ id: m.id, result: { turn: { id: turnId } } });
      return turn(m.params.threadId, turnId, mode);
    }
    case 'turn/interrupt': return;
    default: return send({ id: m.id, error: { code: -32601, message: `unknown method ${m.method}` } });
  }
});
// Deaf to SIGTERM, as a stuck agent is.
process.on('SIGTERM', () => {});
