/*
 * Builds the tool definitions a model is given, each with a name, a description and a JSON schema
 * for its arguments, and holds the helpers that switch, order and serialise them. Most builders
 * pass fixed text through constant_tool to build_tool_definition; the artifact and skill tools put
 * theirs together per call, from a network policy and a skill catalogue. normalize_tool_catalog
 * removes repeated names and sorts, while append_use_skill_tool adds at the end, so the skill tool
 * lands in its sorted place only if normalising comes last. The schemas only describe arguments;
 * nothing here checks a call against them.
 */
#include "api/runtime_assembly/tool_schemas.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace zarvo::api {

namespace {

// Schemas are written once as JSON text; `Json` keeps every object's keys in
// byte order, which is the order the providers receive.
json::Json schema(std::string_view text) { return json::Json::parse(text); }

// The schema text is parsed each time a tool is built, so a typing mistake in one shows up when
// its builder runs and not at compile time.
Tool constant_tool(std::string_view name, std::string_view description, std::string_view parameters) {
  return build_tool_definition(name, description, schema(parameters));
}

// The bash tool's "script" argument refers to the commands listed here, so this is the one place
// to edit that list. The text also names another tool, which has to follow if that tool is
// renamed.
constexpr std::string_view kBashDescription =
    "Run just-bash, a constrained virtual shell for inspecting files and making simple text edits in Zarvo's "
    "sandbox. Allowed command surface for this tool: pwd, ls, cat, head, tail, wc, find, rg, grep, sed, awk, sort, "
    "uniq, tr, cut, paste, printf, echo, cp, mv, rm, mkdir, touch, jq, and diff. Use short shell scripts, quote "
    "paths, and prefer sed -i or temp-file rewrites for edits. Files are under /input, /work, /output, /tmp, and "
    "linked-folder mounts under /mnt/<mount>. Writes to writable mounts are collected as reviewable write-back "
    "diffs. For JavaScript or MCP batching, use zarvo_node_sandbox_execute.";

// The rules on content are given twice, here in words and in the "oneOf" of fs_write_tool; change
// both together.
constexpr std::string_view kFsWriteDescription =
    "Create, update, or delete files in assigned writable linked folders or saved artifacts. For updates, prefer "
    "one lines+lineMatch patch per logical edit. For line ranges, lineMatch may be either the first target line or "
    "the exact selected multi-line range. content is required for create and for update actions replace, "
    "insert_before, and insert_after. Omit content only for action=delete_lines.";

// These names must equal the ones the builders below pass on. A new tool that is missing here
// would be built and sent, yet is_builtin_tool_name would deny it. The set is made once, on first
// use, and std::less<> lets a string_view be looked up without making a string.
const std::set<std::string, std::less<>>& builtin_names() {
  static const std::set<std::string, std::less<>> names{
      "zarvo_bash",           "zarvo_fs_read",
      "zarvo_fs_search",      "zarvo_fs_write",
      "zarvo_node_sandbox_execute", "zarvo_node_sandbox_get_tools",
      "zarvo_node_sandbox_search_tools", "zarvo_python_execute",
      "zarvo_artifact_create", "zarvo_image_generate",
      "zarvo_memory_recall",  "zarvo_memory_manage",
      "zarvo_history_search", "zarvo_history_read",
      "zarvo_use_skill",      "spawn_agent",
      "agent_message",        "respond_to_agent",
  };
  return names;
}

}  // namespace

// Marks whatever it is given as built in and trusted. A tool that comes from another server must
// not be made here, or it would carry the built-in server id and be sorted among the built-in
// tools.
Tool build_tool_definition(std::string_view name, std::string_view description, json::Json parameters) {
  Tool tool;
  tool.type = "function";
  tool.function.name = std::string(name);
  tool.function.description = std::string(description);
  tool.function.parameters = std::move(parameters);
  tool.server_id = std::string(BUILTIN_SERVER_ID);
  tool.trusted = true;
  return tool;
}

// The match is exact and looks at the name alone, so it is also true for another server's tool
// that uses one of these names.
bool is_builtin_tool_name(std::string_view name) { return builtin_names().contains(name); }

// Only the script is required. Unknown arguments are ruled out at the top level, but "env" takes
// any variable name as long as its value is a string, so a number has to be quoted.
Tool bash_tool() {
  return constant_tool("zarvo_bash", kBashDescription, R"({
    "type": "object", "additionalProperties": false, "required": ["script"],
    "properties": {
      "cwd": {"type": "string", "description": "Absolute virtual working directory. Defaults to /work."},
      "env": {"type": "object", "additionalProperties": {"type": "string"},
              "description": "Environment variables for this execution only."},
      "rawScript": {"type": "boolean", "description": "Preserve leading whitespace, useful for heredocs."},
      "script": {"type": "string", "description": "Short just-bash script using the inspection and text-edit commands listed in this tool's description. Quote virtual paths; for edits use sed -i or write to /tmp and cp/mv back."},
      "stdin": {"type": "string", "description": "Optional stdin passed to the script."},
      "task": {"type": "string", "description": "Short human-readable title for the run."}
    }})");
}

// The count is limited to 1 to 4 images. Sizes, formats, background and quality are free strings,
// so the schema by itself does not rule out an unsupported value.
Tool image_generate_tool() {
  return constant_tool("zarvo_image_generate", "Generate or edit raster images.", R"({
    "type": "object", "additionalProperties": false, "required": ["prompt"],
    "properties": {
      "aspectRatio": {"type": "string"}, "background": {"type": "string"},
      "count": {"type": "integer", "minimum": 1, "maximum": 4}, "imageSize": {"type": "string"},
      "outputFormat": {"type": "string"}, "prompt": {"type": "string"}, "quality": {"type": "string"}
    }})");
}

// Each attachment reference is an object with just an "id", not a bare string: [{"id": "a1"}] fits
// the schema and ["a1"] does not. The assistant is free text, so the schema does not tell the
// model which ones exist.
Tool spawn_agent_tool() {
  return constant_tool(
      "spawn_agent", "Start another assistant for a delegated subtask and wait for its result before finalizing.", R"({
    "type": "object", "additionalProperties": false, "required": ["assistant", "task"],
    "properties": {
      "assistant": {"type": "string"},
      "attachmentRefs": {"type": "array",
        "items": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"], "additionalProperties": false},
        "description": "Selected attachment/image refs to make visible to the child agent."},
      "context": {"type": "string"},
      "task": {"type": "string"}
    }})");
}

// Files are given as plain strings, unlike the reference objects of spawn_agent_tool.
Tool python_execute_tool() {
  return constant_tool("zarvo_python_execute", "Run Python code for calculations, data analysis, and charts.", R"({
    "type": "object", "additionalProperties": false, "required": ["code"],
    "properties": {"code": {"type": "string"}, "files": {"type": "array", "items": {"type": "string"}}}})");
}

// The child's half of an exchange with its parent run; the parent answers through
// respond_to_agent_tool. No run id is asked for here, while the answer has to name the child it is
// meant for.
Tool agent_message_tool() {
  return constant_tool("agent_message", "Send a message from a child assistant to its parent run.", R"({
    "type": "object", "additionalProperties": false, "required": ["message"],
    "properties": {"message": {"type": "string"}, "type": {"type": "string"}}})");
}

// "lines" is a string so that one argument can hold a single line or a range; the number 10 does
// not fit the schema, the text "10" does. fs_write_tool uses the same 1-based form, so a range
// that was read can be passed on to a write.
Tool fs_read_tool() {
  return constant_tool("zarvo_fs_read", "Read content from assigned documents, linked folders, or saved artifacts.", R"({
    "type": "object", "additionalProperties": false, "required": ["path"],
    "properties": {
      "lineMatch": {"type": "string"},
      "lines": {"type": "string", "description": "1-based line or range, e.g. \"10\" or \"10-25\""},
      "path": {"type": "string"}
    }})");
}

// The description depends on the policy, so the tool has to be built again when the policy
// changes. The policy text stands between the advice on when to use the tool and the contract for
// the source.
Tool artifact_create_tool(const ArtifactNetworkPolicy& policy) {
  std::string description =
      "Create a NEW interactive HTML/CSS/JavaScript artifact rendered in Zarvo. Do not use this tool to modify an "
      "existing artifact; for follow-up changes to saved artifacts, read and write the existing "
      "artifacts/<id>/index.* source with zarvo_fs_read and zarvo_fs_write.";
  // The policy text has no leading space of its own, so the gap between the sentences is added
  // here.
  description += " ";
  description += artifact_network_policy_text(policy);
  description +=
      "\n\nSOURCE CONTRACT:"
      "\n- The code field must contain directly runnable source for the declared type."
      "\n- For html, return a raw HTML document or fragment only. Do not wrap it in <![CDATA[...]]>, markdown fences, "
      "JSON strings, XML containers, or explanatory text."
      "\n- For svg, return an <svg> document; CDATA is only acceptable inside SVG nodes, never as the whole artifact "
      "wrapper."
      "\n- Generated JavaScript must be bounded. Avoid unguarded while/for(;;) loops; graph/tree traversal must use "
      "visited/cycle guards or iteration caps; timers/animation loops must have clear stop conditions.";
  // The code may have 1 to 10,000,000 characters and the title 1 to 100. The type is limited to
  // three values but is not required, so a call without it still fits the schema.
  return build_tool_definition("zarvo_artifact_create", description, schema(R"({
    "type": "object", "additionalProperties": false, "required": ["title", "code"],
    "properties": {
      "code": {"type": "string", "minLength": 1, "maxLength": 10000000,
               "description": "Directly runnable source for the declared type. For html, provide raw HTML document or fragment with embedded CSS/JS; no CDATA, markdown fences, JSON-stringified payloads, XML wrappers, or explanations."},
      "description": {"type": "string", "description": "Brief description of what the artifact does"},
      "interactive": {"type": "boolean", "description": "Enable Zarvo runtime bridge for two-way communication"},
      "persistState": {"type": "boolean", "description": "Enable state persistence across sessions"},
      "title": {"type": "string", "minLength": 1, "maxLength": 100, "description": "Short descriptive title for the artifact"},
      "type": {"type": "string", "enum": ["html", "svg", "markdown"], "description": "Content type of the artifact"}
    }})"));
}

// "oneOf" demands that exactly one branch fits, and the operation and action values keep the
// branches apart. An update with action "replace" and no content fits none: the third branch wants
// "delete_lines" and the fourth wants content. An update without an action fits none either. Other
// rules, such as giving lineMatch together with lines or leaving out content for delete_lines,
// stand only in the descriptions, so the schema does not enforce them.
Tool fs_write_tool() {
  return constant_tool("zarvo_fs_write", kFsWriteDescription, R"({
    "type": "object", "additionalProperties": false, "required": ["path", "operation"],
    "properties": {
      "action": {"type": "string", "enum": ["replace", "insert_before", "insert_after", "delete_lines"],
                 "description": "For operation=update: replace, insert_before, and insert_after require content. delete_lines must omit content."},
      "checksum": {"type": "string", "description": "Deprecated alias for expectedHash."},
      "content": {"type": "string", "description": "Required for operation=create and for operation=update unless action=delete_lines. May be an empty string if intentionally writing empty content."},
      "createDirs": {"type": "boolean"},
      "dryRun": {"type": "boolean"},
      "expectedHash": {"type": "string", "description": "Recommended content hash from zarvo_fs_read for conflict control."},
      "lineMatch": {"type": "string", "description": "Required with lines. Use the first target line, or the exact selected multi-line range for range patches."},
      "lines": {"type": "string", "description": "1-based line or range from zarvo_fs_read, e.g. \"10\" or \"10-25\""},
      "operation": {"type": "string", "enum": ["create", "update", "delete"]},
      "path": {"type": "string"},
      "pattern": {"type": "string"},
      "replaceAll": {"type": "boolean"}
    },
    "oneOf": [
      {"properties": {"operation": {"enum": ["delete"]}}, "required": ["path", "operation"]},
      {"properties": {"operation": {"enum": ["create"]}}, "required": ["path", "operation", "content"]},
      {"properties": {"action": {"enum": ["delete_lines"]}, "operation": {"enum": ["update"]}},
       "required": ["path", "operation", "action"]},
      {"properties": {"action": {"enum": ["replace", "insert_before", "insert_after"]}, "operation": {"enum": ["update"]}},
       "required": ["path", "operation", "action", "content"]}
    ]})");
}

// Both the path and the mode are required, but the schema does not tie "find" or "pattern" to a
// mode: a "content" search without a pattern still fits it. The two limits must be at least 1 when
// given.
Tool fs_search_tool() {
  return constant_tool("zarvo_fs_search",
                       "List, find, or search assigned documents, linked folders, and saved artifacts.", R"({
    "type": "object", "additionalProperties": false, "required": ["path", "mode"],
    "properties": {
      "path": {"type": "string"}, "mode": {"type": "string", "enum": ["list", "find", "content"]},
      "find": {"type": "string"}, "pattern": {"type": "string"},
      "maxResults": {"type": "integer", "minimum": 1}, "maxFiles": {"type": "integer", "minimum": 1}
    }})");
}

// Last step of the sandbox sequence. Code that calls MCP bindings needs loaded_tools exactly as
// node_sandbox_get_tools_tool's call returned them; code without such calls can leave the list
// out, which is why only "code" is required. "inputs" is the one open object here and takes any
// keys.
Tool node_sandbox_execute_tool() {
  return constant_tool(
      "zarvo_node_sandbox_execute",
      "Run JavaScript in the Node Sandbox. If code calls MCP bindings, loaded_tools must be the exact "
      "executeLoadedTools returned by a prior zarvo_node_sandbox_get_tools call in this conversation.",
      R"({
    "type": "object", "additionalProperties": false, "required": ["code"],
    "properties": {
      "code": {"type": "string"}, "loaded_tools": {"type": "array", "items": {"type": "string"}},
      "task": {"type": "string"}, "inputs": {"type": "object", "additionalProperties": true}
    }})");
}

// Middle step: it takes exact binding names and returns what the execute call needs. The
// description tells the model to call it first, as the schema of the execute tool cannot express
// an order of calls.
Tool node_sandbox_get_tools_tool() {
  return constant_tool(
      "zarvo_node_sandbox_get_tools",
      "Load exact MCP bindings and TypeScript input/output contracts for a subsequent zarvo_node_sandbox_execute "
      "call. Call this before execute whenever sandbox code will call an MCP binding.",
      R"({
    "type": "object", "additionalProperties": false, "required": ["names"],
    "properties": {
      "names": {"type": "array", "items": {"type": "string"}},
      "include_output_types": {"type": "boolean", "default": true}
    }})");
}

// Optional first step, meant for when the binding's name is not known. Nothing is required, so an
// empty object is a valid call.
Tool node_sandbox_search_tools_tool() {
  return constant_tool(
      "zarvo_node_sandbox_search_tools",
      "Search available MCP bindings for Node Sandbox code mode. Use only when the exact binding name is unknown; if "
      "available_sandbox_mcp_bindings already lists the binding, call zarvo_node_sandbox_get_tools directly.",
      R"({
    "type": "object", "additionalProperties": false,
    "properties": {
      "query": {"type": "string"}, "server_id": {"type": "string"},
      "scope": {"type": "string", "enum": ["both", "servers", "tools"]}, "executable_only": {"type": "boolean"},
      "max_servers": {"type": "integer", "minimum": 1}, "max_tools": {"type": "integer", "minimum": 1}
    }})");
}

// childRunId is required because a parent may have started more than one child, and the answer
// must reach the right one. continueAgent may be left out.
Tool respond_to_agent_tool() {
  return constant_tool("respond_to_agent", "Respond to a child assistant waiting for parent input.", R"({
    "type": "object", "additionalProperties": false, "required": ["childRunId", "response"],
    "properties": {"childRunId": {"type": "string"}, "response": {"type": "string"}, "continueAgent": {"type": "boolean"}}})");
}

// Only the action is required by the schema; what each action needs besides is said in the
// descriptions alone. A "create" without content therefore fits the schema, unlike in
// fs_write_tool, where "oneOf" rules it out.
Tool memory_manage_tool() {
  return constant_tool("zarvo_memory_manage", "Create, update, or remove long-term memories.", R"({
    "type": "object", "additionalProperties": false, "required": ["action"],
    "properties": {
      "action": {"type": "string", "enum": ["create", "update", "delete"]},
      "category": {"type": "string", "description": "Optional category; \"misc\" when left out on create."},
      "content": {"type": "string", "description": "The memory text. Required for create."},
      "memory_id": {"type": "string", "description": "Id of the memory to update or delete. Required for update and delete."},
      "memory_type": {"type": "string", "description": "Optional kind; \"factual\" when left out on create."},
      "name": {"type": "string", "description": "Short title of the memory. Required for create."}
    }})");
}

// The limit is optional, but 0 is ruled out, so a call cannot ask for an empty result.
Tool memory_recall_tool() {
  return constant_tool("zarvo_memory_recall", "Search long-term memory relevant to the current task.", R"({
    "type": "object", "additionalProperties": false, "required": ["query"],
    "properties": {"query": {"type": "string"}, "limit": {"type": "integer", "minimum": 1}}})");
}

// Takes the same arguments as memory_recall_tool; the names and descriptions are what tells the
// model to look in conversations here and in stored memories there.
Tool history_search_tool() {
  return constant_tool("zarvo_history_search", "Search prior conversation history.", R"({
    "type": "object", "additionalProperties": false, "required": ["query"],
    "properties": {"query": {"type": "string"}, "limit": {"type": "integer", "minimum": 1}}})");
}

// One tool covers three ways of reading, and most arguments serve only some of them, as each
// description says. The schema does not enforce this: {"mode": "context"} fits it although
// messageId is needed there. The defaults are plain text for the model, not schema defaults, so a
// changed default has to be changed in these words too.
Tool history_read_tool() {
  return constant_tool("zarvo_history_read", "Read a prior conversation or history result.", R"({
    "type": "object", "additionalProperties": false, "required": ["mode"],
    "properties": {
      "after": {"type": "integer", "minimum": 0, "description": "mode=context: messages after messageId (default 3)."},
      "before": {"type": "integer", "minimum": 0, "description": "mode=context: messages before messageId (default 3)."},
      "conversationId": {"type": "string", "description": "mode=thread: the conversation to page; the active one when left out."},
      "count": {"type": "integer", "minimum": 0, "description": "mode=thread: messages per page (default 10)."},
      "expandAttachments": {"type": "boolean", "description": "mode=message: include the text of its attachments."},
      "messageId": {"type": "string", "description": "Required for mode=message and mode=context."},
      "mode": {"type": "string", "enum": ["message", "context", "thread"],
               "description": "message: one message; context: a window around a message; thread: a page of a conversation."},
      "offset": {"type": "integer", "minimum": 0, "description": "mode=thread: messages to skip (default 0)."},
      "order": {"type": "string", "enum": ["asc", "desc"], "description": "mode=thread: oldest first (asc, default) or newest first."},
      "preview": {"type": "boolean", "description": "mode=context or thread: cut each message to a short preview."},
      "truncateAt": {"type": "integer", "minimum": 0, "description": "mode=message: characters of the message to show (default 8000)."}
    }})");
}

// Lists the skills in two ways: each command name goes into the "enum" of the name argument, but
// only the first 20 get a line in the description, which keeps the text short. With 23 skills the
// enum has 23 names, and the description shows 20 lines and "...and 3 more". The order is the
// catalogue's own, so it also decides which skills get a line.
Tool use_skill_tool(const SkillCatalog& catalog) {
  std::vector<std::string> lines;
  json::Json names = json::Json::array();
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    const auto& entry = catalog.skills[i].entry;
    names.push_back(entry.command_name);
    // The name has already been added above, so skipping here drops the line and not the skill.
    if (i >= 20) continue;
    auto summary = compact_text(entry.description, 120);
    // A missing or blank description gives no summary, and the skill's display name stands in, so
    // the line does not end after the colon.
    lines.push_back(fmt::format("/{}: {}", entry.command_name, summary ? *summary : entry.name));
  }
  std::vector<std::string> parts{
      "Load the full instructions for one assigned model-invocable Zarvo skill.",
      "Use only when the skill directly applies to the current request; after the tool result, follow the returned "
      "skill content.",
      "Available skills:", fmt::format("{}", fmt::join(lines, "\n"))};
  // The leading line break, together with the one from the join, leaves an empty line before this
  // note.
  if (catalog.skills.size() > 20) {
    parts.push_back(fmt::format("\n...and {} more listed in stable context.", catalog.skills.size() - 20));
  }
  // With no skills the joined list is an empty string, which would otherwise leave a stray line
  // break at the end of the description.
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  json::Json parameters = schema(R"({
    "type": "object", "additionalProperties": false, "required": ["name", "reason"],
    "properties": {
      "name": {"type": "string", "description": "Skill command name without slash."},
      "arguments": {"type": "string", "description": "Optional argument string to pass into the skill, using the same text the user would put after /skill-name."},
      "reason": {"type": "string", "description": "Brief reason this skill is relevant to the current request."}
    }})");
  // The names are known only at run time, so they are put into the parsed schema here. Limiting
  // the argument to them tells the model not to make up a skill.
  parameters["properties"]["name"]["enum"] = std::move(names);
  return build_tool_definition("zarvo_use_skill", fmt::format("{}", fmt::join(parts, "\n")), std::move(parameters));
}

// Words the policy for the model and enforces nothing itself, so it has to agree with the rules
// the iframe is really given. A mode other than "allowlist" or "open" is described as no network,
// so an unknown value is told to the model as the strictest case.
std::string artifact_network_policy_text(const ArtifactNetworkPolicy& policy) {
  if (policy.mode == "allowlist") {
    // An empty list gets its own text, as the general one would read "Only these hosts are
    // allowed" with no host after it.
    if (policy.allowed_hosts.empty()) {
      return "Artifact network policy: allowlist is enabled but no hosts are configured, so network calls and "
             "external assets are blocked.";
    }
    return fmt::format(
        "Artifact network policy: allowlist. Only these hosts are allowed by iframe CSP: {}. Use no other APIs/CDNs. "
        "Browser CORS still applies.",
        fmt::join(policy.allowed_hosts, ", "));
  }
  if (policy.mode == "open") {
    return "Artifact network policy: open web. HTTP/HTTPS APIs, images, fonts, and CDNs are allowed by the iframe "
           "CSP. Browser CORS still applies.";
  }
  return "Artifact network policy: no network. fetch/XHR/WebSocket, external images, fonts, scripts, and CDNs are "
         "blocked by iframe CSP. Keep artifacts self-contained.";
}

// The most specific setting decides: the snippet's entry, then the assistant's, then the fallback.
// An entry counts even when it says off, so a snippet that disables a tool overrides an assistant
// that enables it. snippet may be null, and a snippet without an entry for this tool leaves the
// choice to the assistant.
bool is_native_tool_enabled(const PersistedAssistant& assistant, const PersistedSnippet* snippet,
                            std::string_view tool, bool fallback) {
  std::string name(tool);
  if (snippet && snippet->settings.native_tools) {
    auto it = snippet->settings.native_tools->find(name);
    if (it != snippet->settings.native_tools->end()) return it->second.enabled;
  }
  auto it = assistant.native_tools.find(name);
  if (it != assistant.native_tools.end()) return it->second.enabled;
  return fallback;
}

// The assistant's general image setting is only the fallback. An explicit entry for the tool, in
// the snippet or the assistant, wins over it.
bool is_image_tool_enabled(const PersistedAssistant& assistant, const PersistedSnippet* snippet) {
  return is_native_tool_enabled(assistant, snippet, "zarvo_image_generate", assistant.image_generation.enabled);
}

// server_id and trusted sit beside "function", not inside it, and are left out when unset, so a
// reader can tell an unset trust from false.
json::Json tool_definition_json(const Tool& tool) {
  json::Json out{{"type", tool.type},
                 {"function",
                  {{"name", tool.function.name},
                   {"description", tool.function.description},
                   {"parameters", tool.function.parameters}}}};
  if (tool.server_id) out["server_id"] = *tool.server_id;
  if (tool.trusted) out["trusted"] = *tool.trusted;
  return out;
}

// Keeps the first tool of each name, whichever server it comes from, so the order of the input
// settles clashes. The result is sorted by server and then by name. For b/search, a/search, a/read
// it drops a/search and returns a/read, b/search.
std::vector<Tool> normalize_tool_catalog(std::vector<Tool> tools) {
  std::set<std::string, std::less<>> seen;
  std::vector<Tool> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    // The set stores its own copy of the name before the tool is moved, so later tools are still
    // compared with intact text.
    if (seen.insert(tool.function.name).second) kept.push_back(std::move(tool));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Tool& a, const Tool& b) {
    // A tool without a server id compares as an empty string and comes first. Names are unique by
    // now, so no two tools tie and the order does not depend on that of the input.
    std::string_view sa = a.server_id ? std::string_view(*a.server_id) : std::string_view();
    std::string_view sb = b.server_id ? std::string_view(*b.server_id) : std::string_view();
    if (sa != sb) return sa < sb;
    return a.function.name < b.function.name;
  });
  return kept;
}

// Adds nothing when the catalogue is not enabled or the tool is already in the list, so calling it
// twice does no harm. A tool already there keeps its old description and names, even if the
// catalogue has changed since.
void append_use_skill_tool(std::vector<Tool>& tools, const SkillCatalog& catalog) {
  if (!catalog.enabled()) return;
  for (const auto& tool : tools) {
    if (tool.function.name == "zarvo_use_skill") return;
  }
  tools.push_back(use_skill_tool(catalog));
}

// The fields are listed by hand, so a flag added to ModeScope does not reach the JSON until it is
// added here.
json::Json mode_scope_json(const ModeScope& scope) {
  return json::Json{{"docs", scope.docs},     {"history", scope.history}, {"image", scope.image},
                    {"mcp", scope.mcp},       {"memory", scope.memory},   {"online", scope.online}};
}

// Joins the words with single spaces and shortens long text. Missing and blank text both give no
// value, so callers need only one test for "nothing to show". The limit must be at least 1,
// because limit - 1 is unsigned and would wrap around at 0.
std::optional<std::string> compact_text(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  auto pieces = util::split_unicode_whitespace(*text);
  if (pieces.empty()) return std::nullopt;
  std::string joined = fmt::format("{}", fmt::join(pieces, " "));
  // The length is counted in characters and not in bytes, so accented or non-Latin text is not cut
  // sooner than ASCII, and a cut does not split a character.
  if (util::utf8_char_count(joined) <= limit) return joined;
  std::string cut(util::utf8_char_slice(joined, 0, limit - 1));
  cut += "...";
  return cut;
}

}  // namespace zarvo::api
