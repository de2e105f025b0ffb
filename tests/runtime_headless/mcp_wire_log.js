// Runs an MCP stdio server and passes its traffic through unchanged, writing
// every line to a log as it goes: "> " for what the client sent, "< " for
// what the server answered. Usage: node mcp_wire_log.js <log> <server.js> [args...]
const { spawn } = require("child_process");
const fs = require("fs");

const [log, script, ...rest] = process.argv.slice(2);
const out = fs.openSync(log, "a");
const server = spawn(process.execPath, [script, ...rest], { stdio: ["pipe", "pipe", "inherit"] });

// Logs whole lines only: a line may arrive split over several chunks.
function logger(mark) {
  let pending = "";
  return (chunk) => {
    pending += chunk.toString("utf8");
    let end;
    while ((end = pending.indexOf("\n")) >= 0) {
      fs.writeSync(out, mark + pending.slice(0, end) + "\n");
      pending = pending.slice(end + 1);
    }
  };
}

const sent = logger("> ");
const answered = logger("< ");
process.stdin.on("data", (chunk) => {
  sent(chunk);
  server.stdin.write(chunk);
});
process.stdin.on("end", () => server.stdin.end());
server.stdout.on("data", (chunk) => {
  answered(chunk);
  process.stdout.write(chunk);
});
server.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
process.on("SIGTERM", () => server.kill("SIGTERM"));
