// The cheapest app-server there is: every request is answered at once with a
// null result, so a round trip measures the client and the pipes alone.
const readline = require('readline');
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id !== undefined && m.method !== undefined) process.stdout.write(`{"id":${m.id},"result":null}\n`);
});
