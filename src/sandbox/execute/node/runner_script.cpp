/*
 * Assembles the source of an ES module as one string: a fixed harness, objects whose members are
 * callable tools, global aliases, then the caller's code and the lines that print its value. A
 * first pass groups executable tools by namespace and a second writes each group, so the output
 * follows the input order. A tool member sends its runtime name and input through the harness's
 * __zarvoCallMcp, holds a skill script's code and reports the outcome on stdout, or throws when
 * that code is absent. The pieces share one module scope, so the harness has to come first and the
 * printing last.
 */
#include "sandbox/execute/node/runner_script.h"

#include <algorithm>

#include "json/writer.h"

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;

// Gives the text as a quoted JSON string, which serves as a JavaScript string literal, so a quote
// or line break in a name does not end the literal early.
std::string js_string(std::string_view text) {
  json::JsonWriter w;
  w.value(text);
  return std::move(w).str();
}

// The code's lines, each with `indent` spaces before it, joined again: one
// line of the module however many the code has (empty code gives one empty
// line).
std::string indent_code(std::string_view code, std::string_view indent) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = code.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(code);
      break;
    }
    auto line = code.substr(0, nl);
    // Takes CRLF text as well: "a\r\nb" gives "a" and "b". Only a "\r" right before a newline is
    // dropped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    code.remove_prefix(nl + 1);
  }
  // A final newline leaves one empty piece behind, which is dropped: "a\nb\n" gives two lines,
  // while "a\n\n" keeps its blank second line. The size check saves the single line of empty code.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += indent;
    out += lines[i];
  }
  return out;
}

// Tells code with something to run from code that is absent, empty or only blanks. Comparing the
// characters directly keeps the answer free of the locale and of isspace()'s trouble with negative
// char values.
bool has_non_space(const std::optional<std::string>& code) {
  if (!code) return false;
  for (char c : *code) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

// The bridge is picked once, in this order: a __zarvoCallMcp already on globalThis, the process's
// IPC channel, then marked lines on stdout and stdin. The latter two give each call an id
// ("mcp_1", "mcp_2") and keep it in `pending` until an answer with that id arrives; answers with
// unknown ids are ignored. The IPC channel is referenced only while calls wait, so it does not
// keep a finished process alive, and waitForIdle() closes the line reader for the same reason. In
// a traced summary an object met twice shows as "[Circular]", even without a cycle.
constexpr std::string_view kHarness = R"JS(import { createRequire } from "node:module";
const require = createRequire(import.meta.url);

const __zarvoCreateBridgeError = (error) => {
  if (error && typeof error === "object" && typeof error.message === "string") {
    return new Error(error.message);
  }
  return new Error("Unknown MCP bridge error");
};

const __zarvoNormalizeMcpResult = (result) => {
  if (result === undefined || result === null) return null;
  if (typeof result !== "object") return result;
  if ("structuredContent" in result && result.structuredContent !== undefined && result.structuredContent !== null) {
    return result.structuredContent;
  }
  return result;
};

const __zarvoPrintResult = (value) => {
  if (value === undefined) return;
  if (typeof value === "string") {
    console.log(value);
    return;
  }
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  console.log(text === undefined ? String(value) : text);
};

const __zarvoJsonReplacer = () => {
  const seen = new WeakSet();
  return (_key, value) => {
    if (typeof value === "bigint") return value.toString();
    if (typeof value === "function") return `[Function ${value.name || "anonymous"}]`;
    if (value !== null && typeof value === "object") {
      if (seen.has(value)) return "[Circular]";
      seen.add(value);
    }
    return value;
  };
};

const __zarvoEmitSkillCall = (summary) => {
  try {
    process.stdout.write("__ZARVO_SKILL_CALL__" + JSON.stringify(summary, __zarvoJsonReplacer()) + "\n");
  } catch {
    // Tracing must never change sandbox code behavior.
  }
};

const __zarvoCreateProcessSendMcp = () => {
  const pending = new Map();
  const idleWaiters = new Set();
  let sequence = 0;
  const setChannelReferenced = (referenced) => {
    const channel = process.channel;
    if (!channel) return;
    if (referenced) channel.ref?.();
    else channel.unref?.();
  };
  const notifyIdle = () => {
    if (pending.size !== 0) return;
    for (const resolve of idleWaiters) resolve();
    idleWaiters.clear();
  };
  setChannelReferenced(false);
  process.on("message", (message) => {
    if (!message || typeof message !== "object" || message.type !== "zarvo_mcp_response") return;
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (pending.size === 0) setChannelReferenced(false);
    notifyIdle();
    if (message.ok) entry.resolve(__zarvoNormalizeMcpResult(message.result));
    else entry.reject(__zarvoCreateBridgeError(message.error));
  });
  const call = (runtimeName, args) =>
    new Promise((resolve, reject) => {
      if (typeof process.send !== "function") {
        reject(new Error("MCP bridge is not available in this sandbox runtime"));
        return;
      }
      const id = `mcp_${++sequence}`;
      pending.set(id, { resolve, reject });
      setChannelReferenced(true);
      process.send({ args: args ?? {}, id, runtimeName, type: "zarvo_mcp_call" });
    });
  call.waitForIdle = () =>
    pending.size === 0 ? Promise.resolve() : new Promise((resolve) => idleWaiters.add(resolve));
  return call;
};

const __zarvoCreateLineProtocolMcp = () => {
  const pending = new Map();
  const idleWaiters = new Set();
  let sequence = 0;
  let reader = null;
  const notifyIdle = () => {
    if (pending.size !== 0) return;
    for (const resolve of idleWaiters) resolve();
    idleWaiters.clear();
  };
  const ensureReader = () => {
    if (reader) return;
    const readline = require("node:readline");
    reader = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
    reader.on("line", (line) => {
      if (!line.startsWith("__ZARVO_MCP_RESPONSE__")) return;
      let message;
      try {
        message = JSON.parse(line.slice("__ZARVO_MCP_RESPONSE__".length));
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      const entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      notifyIdle();
      if (message.ok) entry.resolve(__zarvoNormalizeMcpResult(message.result));
      else entry.reject(__zarvoCreateBridgeError(message.error));
    });
  };
  const closeReader = () => {
    if (!reader) return;
    reader.close();
    reader = null;
  };
  const call = (runtimeName, args) =>
    new Promise((resolve, reject) => {
      ensureReader();
      const id = `mcp_${++sequence}`;
      pending.set(id, { resolve, reject });
      try {
        process.stdout.write("__ZARVO_MCP_CALL__" + JSON.stringify({ id, runtimeName, args: args ?? {} }) + "\n");
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  call.waitForIdle = async () => {
    if (pending.size !== 0) await new Promise((resolve) => idleWaiters.add(resolve));
    closeReader();
  };
  return call;
};

const __zarvoCallMcp = (() => {
  if (typeof globalThis.__zarvoCallMcp === "function") {
    const existing = globalThis.__zarvoCallMcp;
    const wrapped = async (runtimeName, args) => __zarvoNormalizeMcpResult(await existing(runtimeName, args));
    if (typeof existing.waitForIdle === "function") wrapped.waitForIdle = existing.waitForIdle;
    return wrapped;
  }
  if (typeof process.send === "function") return __zarvoCreateProcessSendMcp();
  return __zarvoCreateLineProtocolMcp();
})();
if (typeof __zarvoCallMcp.waitForIdle === "function") {
  globalThis.__zarvoWaitForMcpIdle = () => __zarvoCallMcp.waitForIdle();
})JS";

// Writes a member that runs the skill's code itself. The code becomes the body of an inner async
// function, so its `return` gives the result and its errors reach the surrounding catch.
// `skill.code` must hold a value here: build_main_mjs() calls this only after has_non_space() has
// said so.
void append_skill_script(std::string& out, const ai::McpCodeModeToolBinding& tool, const ai::McpCodeModeSkillTool& skill) {
  // Command "deploy" with script "run" is traced as "deploy/run"; when either is missing, the
  // tool's remote name is used.
  std::string label = skill.command_name && skill.script_name ? *skill.command_name + "/" + *skill.script_name
                                                               : tool.remote_name;
  std::string binding = js_string(tool.binding);
  std::string server = js_string(tool.server_id);
  std::string name = js_string(label);
  out += "  " + tool.member + ": async (input) => {\n";
  // The input needs a second name because the inner function declares its own `input`: `const
  // input = input` would read the new constant before it has a value and throw.
  out += "    const __zarvoSkillInput = input;\n";
  out += "    try {\n";
  out += "      const __zarvoSkillResult = await (async () => {\n";
  out += "      const input = __zarvoSkillInput;\n";
  out += "      globalThis.input = input;\n";
  out += indent_code(*skill.code, "      ") + "\n";
  out += "      })();\n";
  // This report sits inside the try block, but it cannot turn a success into a failure, because
  // __zarvoEmitSkillCall() swallows its own errors.
  out += "      __zarvoEmitSkillCall({ binding: " + binding + ", ok: true, result: __zarvoSkillResult, serverId: " +
         server + ", toolInput: __zarvoSkillInput, toolName: " + name + " });\n";
  out += "      return __zarvoSkillResult;\n";
  out += "    } catch (error) {\n";
  out += "      __zarvoEmitSkillCall({ binding: " + binding +
         ", error: error && typeof error.message === \"string\" ? error.message : String(error), ok: false, "
         "serverId: " +
         server + ", toolInput: __zarvoSkillInput, toolName: " + name + " });\n";
  // Thrown again after the report, so the calling code gets the same error object.
  out += "      throw error;\n";
  out += "    }\n";
  out += "  },\n";
}

}  // namespace

// Namespace and member names go into the source unquoted, so they must already be valid JavaScript
// identifiers. The harness ends without a newline, which is why the pieces added after it begin
// with one.
std::string build_main_mjs(const std::vector<ai::McpCodeModeServerBinding>& servers, const std::string& code) {
  std::string out(kHarness);
  // Servers whose labels give the same identifier (two labels without ASCII
  // letters are both "mcp") share a namespace; the catalogue keeps their
  // members apart ("echo", "echo_2"), so the namespace is one object holding
  // all of them: an object per server would replace the earlier one.
  std::vector<std::pair<std::string, std::vector<const ai::McpCodeModeToolBinding*>>> namespaces;
  for (const auto& server : servers) {
    for (const auto& tool : server.tools) {
      // A server with no executable tool adds no namespace, so an empty object is never written.
      if (!tool.executable) continue;
      auto it = std::find_if(namespaces.begin(), namespaces.end(),
                             [&](const auto& entry) { return entry.first == server.namespace_name; });
      // insert() returns the new entry's position, so `it` is valid even when the vector has moved
      // its storage.
      if (it == namespaces.end()) it = namespaces.insert(namespaces.end(), {server.namespace_name, {}});
      it->second.push_back(&tool);
    }
  }
  std::vector<std::pair<std::string, std::string>> skill_aliases;  // namespace, member
  for (const auto& [ns, tools] : namespaces) {
    out += "\nglobalThis." + ns + " = Object.freeze({\n";
    for (const auto* tool : tools) {
      if (tool->skill) skill_aliases.emplace_back(ns, tool->member);
      // Three cases: plain tools and skills of another kind go through the bridge, scripts with
      // code run in place, and scripts without code get a member that rejects with a clear
      // message, where a missing member would give "is not a function".
      if (!tool->skill || tool->skill->kind != ai::McpCodeModeSkillToolKind::Script) {
        out += "  " + tool->member + ": async (input) => await __zarvoCallMcp(" + js_string(tool->runtime_name) +
               ", input),\n";
      } else if (has_non_space(tool->skill->code)) {
        append_skill_script(out, *tool, *tool->skill);
      } else {
        out += "  " + tool->member + ": async () => { throw new Error(" +
               js_string("Skill script code is not available in this run snapshot") + "); },\n";
      }
    }
    out += "});";
  }
  // Written after the objects, since each alias reads a finished member. The skill is then
  // callable as `name(...)` and `namespace.name(...)`; if two namespaces share a member name, the
  // later alias wins.
  for (const auto& [ns, member] : skill_aliases) out += "\nglobalThis." + member + " = globalThis." + ns + "." + member + ";";
  if (!namespaces.empty()) {
    out += "\nglobalThis.bindings = Object.freeze({";
    for (const auto& [ns, tools] : namespaces) out += "\n  " + ns + ": globalThis." + ns + ",";
    out += "\n});";
  }
  // The async function lets the code use `await` and a plain `return`. If the code throws, the
  // module stops at this await, and neither the idle wait nor the print is reached.
  out += "\n\nconst __zarvoResult = await (async () => {\n";
  out += indent_code(code, "    ");
  out += "\n})();\n";
  // Waits for calls the code started but did not await. The check is needed because a
  // __zarvoCallMcp found on globalThis may have no waitForIdle, and then the harness sets no such
  // global.
  out += "if (typeof globalThis.__zarvoWaitForMcpIdle === \"function\") {\n";
  out += "  await globalThis.__zarvoWaitForMcpIdle();\n";
  out += "}\n";
  // undefined prints nothing, a string prints as it is, and other values print as JSON. What
  // JSON.stringify() cannot turn into text, such as 10n, falls back to String(), here "10".
  out += "__zarvoPrintResult(__zarvoResult);";
  return out;
}

}  // namespace zarvo::sandbox
