// The reference figures: the TypeScript SDK client installed with the
// reference server, over stdio or streamable HTTP. Prints one JSON line:
// connect_ms, echo p50/p99 (ms) over `rounds` calls, and the wall time of
// `concurrent` calls sent at once.
//   node mcp_client_reference.mjs <node_modules> stdio <server.js> <rounds> <concurrent>
//   node mcp_client_reference.mjs <node_modules> http <url> <rounds> <concurrent>
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, mode, target, roundsText, concurrentText] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const rounds = Number(roundsText);
const concurrent = Number(concurrentText);

const makeTransport = async () => {
  if (mode === "stdio") {
    const { StdioClientTransport } = await sdk("client/stdio.js");
    return new StdioClientTransport({ command: process.execPath, args: [target, "stdio"], stderr: "ignore" });
  }
  const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");
  return new StreamableHTTPClientTransport(new URL(target));
};

const client = new Client({ name: "reference", version: "0.0.0" }, { capabilities: {} });
const transport = await makeTransport();
const started = performance.now();
await client.connect(transport);
const connectMs = performance.now() - started;

const echo = (i) => client.callTool({ name: "echo", arguments: { message: `m${i}` } });
for (let i = 0; i < 20; ++i) await echo(i);  // warm-up
const times = [];
for (let i = 0; i < rounds; ++i) {
  const t = performance.now();
  await echo(i);
  times.push(performance.now() - t);
}
times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const t = performance.now();
await Promise.all(Array.from({ length: concurrent }, (_, i) => echo(i)));
const concurrentMs = performance.now() - t;
console.log(JSON.stringify({ connect_ms: connectMs, p50_ms: at(0.5), p99_ms: at(0.99), concurrent_ms: concurrentMs }));
await client.close();
process.exit(0);
