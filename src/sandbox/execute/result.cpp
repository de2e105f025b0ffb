/*
 * Turns the raw outcome of a run into the text and JSON that are reported for it. The message is
 * composed first from the printed texts, by trying a JSON message, then an error line or first
 * line, then a fixed sentence. The tool result is built afterwards from a filled record, and it
 * compares the printed output with that message and with the tool calls' results so the same data
 * is not carried twice. The functions share no state; they depend on each other only through that
 * finished message.
 */
#include "sandbox/execute/result.h"

#include <fmt/format.h>

#include "json/record.h"
#include "sandbox/execute/guards.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace {

// Blank text and text that does not parse both give nothing, so callers fall back to treating the
// output as plain text.
std::optional<json::Json> parse_json(std::string_view text) {
  auto trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  // Through the bounded reader: what the code printed is nested as deep as it
  // likes, and the result is compared and written out whole.
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The first of the two keys that holds a string decides. A blank "message" ends the search without
// trying "_msg", while a "message" of another type, such as a number, lets "_msg" be tried.
std::optional<std::string> message_member(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : {"message", "_msg"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      auto trimmed = util::trim_unicode(it->get_ref<const std::string&>());
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

}  // namespace

std::string redact_sandbox_root(const SandboxExecutionLayout& layout, std::string_view text) {
  const std::string root = util::utf8_lossy(layout.root.native());
  std::string out(text);
  // An empty search string is found at every position, so without this return the loop below would
  // insert the placeholder without end.
  if (root.empty()) return out;
  std::size_t pos = 0;
  while ((pos = out.find(root, pos)) != std::string::npos) {
    out.replace(pos, root.size(), "<sandbox-root>");
    // 14 is the length of "<sandbox-root>". Stepping over it keeps the inserted text from being
    // searched again, and the two must change together.
    pos += 14;
  }
  return out;
}

std::optional<std::string> first_non_empty_line(std::string_view text) {
  for (auto line : split_at_line_feeds(text)) {
    auto trimmed = util::trim_unicode(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return message_member(*parsed);
}

// Two passes, so a named error far down wins over earlier noise. The result is empty only when the
// whole text is blank.
std::optional<std::string> extract_error_line(std::string_view text) {
  static constexpr std::string_view NAMES[] = {"Error",    "TypeError",      "ReferenceError", "SyntaxError",
                                               "RangeError", "URIError", "AggregateError", "EvalError"};
  std::vector<std::string_view> lines;
  for (auto line : split_at_line_feeds(text)) lines.push_back(util::trim_unicode(line));
  for (auto line : lines) {
    for (auto name : NAMES) {
      if (line == name) return std::string(line);
      if (line.starts_with(name)) {
        auto rest = line.substr(name.size());
        // The name must be followed by a colon or a bracketed code: "TypeError: x" and "TypeError
        // [CODE]: x" match, but "Errors found" does not.
        if (rest.starts_with(":") || rest.starts_with(" [")) return std::string(line);
      }
    }
  }
  // No named error was found, so take the first line that is not a stack frame, a module location,
  // a path into an execution folder, or a marker line of only carets and spaces. Blank lines fall
  // under the last test too.
  for (auto line : lines) {
    if (line.starts_with("file://") || line.starts_with("at ") || line.starts_with("node:")) continue;
    if (line.find("/sandbox/executions/") != std::string_view::npos) continue;
    if (line.find_first_not_of(" \t\r\f\v^") == std::string_view::npos) continue;
    return std::string(line);
  }
  // Every line was passed over as noise; a stack frame still says more than nothing.
  return first_non_empty_line(text);
}

std::string compose_sandbox_result_message(bool ok, bool timed_out, bool cancelled, std::string_view stdout_text,
                                           std::string_view stderr_text, bool stdout_truncated,
                                           bool stderr_truncated, const std::vector<SandboxOutputFile>& outputs,
                                           const std::vector<SandboxWriteBackRequestSummary>& write_backs) {
  // A timeout is reported alone: outputs, write-backs and truncation are not mentioned in this
  // message.
  if (timed_out) return "Sandbox execution timed out.";
  std::vector<std::string> parts;
  if (cancelled) {
    parts.emplace_back("Sandbox execution cancelled.");
  } else if (ok) {
    const std::string_view lead = util::trim_unicode(stdout_text);
    // Output that opens like JSON but yields no message gets the fixed sentence, since its first
    // line may be just "{". Plain text gives its first non-blank line.
    if (auto m = extract_json_message(stdout_text)) parts.push_back(*m);
    else if (lead.starts_with("{") || lead.starts_with("[")) parts.emplace_back("Sandbox execution completed successfully.");
    else if (auto line = first_non_empty_line(stdout_text)) parts.push_back(*line);
    else parts.emplace_back("Sandbox execution completed successfully.");
  } else {
    // Any stderr that is not blank yields a line here, so stdout is consulted only when stderr is
    // blank. A JSON message is used as it stands, without the "failed" prefix.
    if (auto m = extract_json_message(stderr_text)) parts.push_back(*m);
    else if (auto e = extract_error_line(stderr_text)) parts.push_back(fmt::format("Sandbox execution failed: {}", *e));
    else if (auto m2 = extract_json_message(stdout_text)) parts.push_back(*m2);
    else if (auto e2 = extract_error_line(stdout_text)) parts.push_back(fmt::format("Sandbox execution failed: {}", *e2));
    else parts.emplace_back("Sandbox execution failed.");
  }
  if (!outputs.empty()) {
    std::string names;
    for (std::size_t i = 0; i < outputs.size() && i < 3; ++i) {
      if (i) names += ", ";
      names += outputs[i].name;
    }
    // Five files a to e read "Output files: a, b, c, +2 more."
    parts.push_back(outputs.size() <= 3 ? fmt::format("Output files: {}.", names)
                                        : fmt::format("Output files: {}, +{} more.", names, outputs.size() - 3));
  }
  std::size_t pending = 0, failed = 0;
  for (const auto& r : write_backs) {
    pending += r.status == SandboxWriteBackStatus::Pending ? 1 : 0;
    failed += r.status == SandboxWriteBackStatus::Failed ? 1 : 0;
  }
  if (pending > 0) parts.push_back(fmt::format("Write-backs pending: {}.", pending));
  if (failed > 0) parts.push_back(fmt::format("Write-backs failed: {}.", failed));
  if (stdout_truncated || stderr_truncated) parts.emplace_back("Output truncated.");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Reduces a tool's reply to its most useful part: non-null structured content under either
// spelling, written back under the camel-case one, else the first text item that is not blank.
// Later text items are dropped, so texts "hi" and "there" give only "hi". A reply with neither is
// returned whole.
json::Json compact_tool_result_value(const json::Json& result) {
  if (!result.is_object()) return result;
  for (auto key : {"structuredContent", "structured_content"}) {
    auto it = result.find(key);
    if (it != result.end() && !it->is_null()) return json::Json{{"structuredContent", *it}};
  }
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      if (text != item.end() && text->is_string() && !is_blank(text->get_ref<const std::string&>())) {
        return json::Json{{"text", *text}};
      }
    }
  }
  return result;
}

json::Json build_sandbox_tool_result(const SandboxExecuteResult& r) {
  json::Json out = json::Json::object();
  out["ok"] = r.ok;
  if (!is_blank(r.message)) out["message"] = r.message;
  if (r.cancelled) out["cancelled"] = true;
  if (r.timed_out) out["timedOut"] = true;
  if (!r.ok && r.exit_code) out["exitCode"] = *r.exit_code;
  if (!r.ok && r.signal) out["signal"] = *r.signal;
  const std::string_view trimmed_stdout = util::trim_unicode(r.stdout_text);
  if (!trimmed_stdout.empty()) {
    // JSON output goes under "result" as a value; anything that does not parse, such as JSON cut
    // short, goes under "stdout" as text.
    if (auto parsed = parse_json(r.stdout_text)) {
      bool left_out = false;
      for (const auto& call : r.mcp_calls) {
        if (call.result && call.result->is_object()) {
          auto sc = call.result->find("structuredContent");
          // The code printed a tool's structured content unchanged. It is already present under
          // that call in "mcpCalls", so it is not repeated as the result.
          if (sc != call.result->end() && *sc == *parsed) left_out = true;
        }
      }
      if (!left_out && parsed->is_object()) {
        bool only_message = true;
        for (const auto& [k, _] : parsed->items()) {
          if (k != "message" && k != "_msg" && k != "ok") only_message = false;
        }
        auto m = message_member(*parsed);
        // An object with no other keys than these adds nothing once its message is the whole
        // composed message. {"message":"done"} is left out when the message is "done", but kept
        // when the message became "done Output truncated."
        if (only_message && m.value_or("") == util::trim_unicode(r.message)) left_out = true;
      }
      if (!left_out) out["result"] = *parsed;
    } else if (trimmed_stdout != util::trim_unicode(r.message)) {
      out["stdout"] = r.stdout_text;
    }
  }
  if (!is_blank(r.stderr_text)) out["stderr"] = r.stderr_text;
  if (r.stdout_truncated) out["stdoutTruncated"] = true;
  if (r.stderr_truncated) out["stderrTruncated"] = true;
  if (r.stdout_truncated || r.stdout_bytes > 0) out["stdoutBytes"] = r.stdout_bytes;
  if (r.stderr_truncated || r.stderr_bytes > 0) out["stderrBytes"] = r.stderr_bytes;
  if (!r.mcp_calls.empty()) {
    json::Json calls = json::Json::array();
    for (const auto& c : r.mcp_calls) {
      json::Json call = {{"binding", c.binding}, {"ok", c.ok}, {"serverId", c.server_id}, {"toolName", c.tool_name}};
      if (c.tool_input) call["toolInput"] = *c.tool_input;
      if (c.result) call["result"] = compact_tool_result_value(*c.result);
      if (c.error && !c.error->empty()) call["error"] = *c.error;
      calls.push_back(std::move(call));
    }
    out["mcpCalls"] = std::move(calls);
    // Only the first call that carries a UI supplies it; the UI of later calls is not reported.
    for (const auto& c : r.mcp_calls) {
      if (!c.ui) continue;
      out["ui"] = {{"title", c.ui->title},
                   {"resourceUri", c.ui->resource_uri},
                   {"serverId", c.ui->server_id},
                   {"serverLabel", c.ui->server_label},
                   {"modeLabel", c.ui->mode_label},
                   {"toolInput", c.ui->tool_input.value_or(json::Json())},
                   {"toolResult", c.ui->tool_result}};
      break;
    }
  }
  if (!r.output_files.empty()) {
    json::Json files = json::Json::array();
    for (const auto& f : r.output_files) {
      json::Json file = {{"name", f.name}, {"sandboxPath", f.sandbox_path}, {"mimeType", f.mime_type},
                         {"sizeBytes", f.size_bytes}};
      // The path is present only for an output that has been given one, so readers must not count
      // on it.
      if (f.path) file["path"] = *f.path;
      files.push_back(std::move(file));
    }
    out["outputFiles"] = std::move(files);
  }
  if (!r.write_back_requests.empty()) {
    // The execution id is written only alongside write-back requests.
    out["executionId"] = r.execution_id;
    json::Json requests = json::Json::array();
    for (const auto& w : r.write_back_requests) {
      // The request's own id stays beside the execution id, so a review
      // names the very requests the model saw.
      json::Json item = {{"id", w.id},
                         {"folderId", w.folder_id},
                         {"mountName", w.mount_name},
                         {"relativePath", w.relative_path},
                         {"sandboxPath", w.sandbox_path},
                         {"operation", json::enum_name(w.operation)},
                         {"status", json::enum_name(w.status)},
                         {"sizeBytes", w.size_bytes},
                         {"isText", w.is_text},
                         {"mimeType", w.mime_type}};
      if (w.diff) item["diff"] = *w.diff;
      if (w.reason) item["reason"] = *w.reason;
      requests.push_back(std::move(item));
    }
    out["writeBackRequests"] = std::move(requests);
  }
  return out;
}

}  // namespace zarvo::sandbox
