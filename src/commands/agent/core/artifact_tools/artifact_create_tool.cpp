/*
 * Carries one tool call through to a stored artifact: it reads the arguments, refuses blank or
 * oversized code, passes a request to artifacts::create_artifact and answers with a line of text
 * and a structured form of the artifact. The checks on the code come before the one on the
 * application, so bad arguments are reported even when no application is there. Those refusals
 * have a JSON body of their own, while later failures go through tool_error_result.
 */
#include "commands/agent/core/artifact_tools/artifact_create_tool.h"

#include <fmt/format.h>

#include "commands/agent/core/artifact_tools/artifact_access.h"
#include "commands/artifacts/artifact_operations.h"
#include "framework/app_handle.h"
#include "json/members.h"
#include "json/record.h"
#include "util/text.h"

namespace zarvo::commands::agent::core::artifact_tools {

namespace {

using json::Json;

// `error` and `text` are separate wordings of one failure: the first goes under "error", the
// second into the content list. The closing true marks the result as an error, where the success
// path passes false.
NativeToolResult argument_failure(const NativeToolInvocation& call, const std::string& error, const std::string& text) {
  Json output{{"ok", false}, {"error", error}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  return {call.call_id, call.tool_name, std::move(output), true};
}

// A missing key, the string "true" and the number 1 all read as false; only a JSON true sets the
// flag.
bool flag(const Json& arguments, const char* key) {
  const Json* value = json::find_member(arguments, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Writes null for a missing value, so the key is still present in the answer.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

NativeToolResult create_artifact_tool(NativeToolInvocation& call) {
  const Json& args = call.arguments;
  const std::string title = json::find_string(args, "title") ? *json::find_string(args, "title") : "Untitled Artifact";
  const std::string code = json::string_or_empty(args, "code");
  const std::string type = json::find_string(args, "type") ? *json::find_string(args, "type") : "html";
  const auto description = json::string_member(args, "description");
  const bool interactive = flag(args, "interactive");
  const bool persist_state = flag(args, "persistState");

  // Trimming serves this test alone; the code is stored with its surrounding white space.
  if (util::trim_unicode(code).empty()) {
    return argument_failure(call, "Artifact code is required.", "Error: artifact code is required.");
  }
  // size() counts bytes, not characters, so text outside ASCII reaches the limit with fewer
  // characters. Code of exactly the maximum size passes.
  if (code.size() > artifacts::MAX_ARTIFACT_SOURCE_BYTES) {
    return argument_failure(call, fmt::format("Code exceeds maximum size of 10MB ({} bytes provided)", code.size()),
                            fmt::format("Error: Code exceeds maximum size of 10MB ({} bytes)", code.size()));
  }
  // Must come before create_artifact, which is given the dereferenced application.
  if (!call.executor.app) return tool_error_result(call.call_id, call.tool_name, "application not available");

  artifacts::ArtifactCreateRequest request;
  request.title = title;
  request.code = code;
  request.type = type;
  // This may be unset when neither the call nor its conversation gives an assistant; the artifact
  // is requested all the same.
  request.assistant_id = resolve_tool_assistant_id(call.context);
  request.thread_id = call.context.conversation_id;
  request.tool_call_id = call.call_id;
  auto created = artifacts::create_artifact(*call.executor.app, request);
  if (!created) return tool_error_result(call.call_id, call.tool_name, created.error());

  // Title, code and type repeat the arguments with their defaults filled in, while the ids, times
  // and thumbnail come from the created record. The description and the two flags are not part of
  // the request and appear only in this answer. The source reference is written out and parsed
  // again so that it nests as a JSON value and not as a string.
  Json artifact{{"id", created->id},
                {"assistantId", optional_text(created->assistant_id)},
                {"title", title},
                {"code", code},
                {"type", type},
                {"description", optional_text(description)},
                {"interactive", interactive},
                {"persistState", persist_state},
                {"sourceRef", Json::parse(json::write_text(created->source_ref))},
                {"createdAt", created->created_at},
                {"updatedAt", created->updated_at},
                {"thumbnailPath", optional_text(created->thumbnail_path)}};
  std::string text = fmt::format("Created {} artifact: {}", interactive ? "interactive" : "static", title);
  Json output{{"ok", true},
              {"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"structuredContent", {{"ok", true}, {"artifact", std::move(artifact)}}}};
  return {call.call_id, call.tool_name, std::move(output), false};
}

}  // namespace zarvo::commands::agent::core::artifact_tools
