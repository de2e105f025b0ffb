/*
 * Measures a provider call about to be sent and stores the result as a telemetry event.
 * build_prompt_debug_snapshot walks the messages once, adding part sizes to counters by role and
 * by kind, and sorting each message's rendered text into layers by marker strings and role. The
 * layers, the system prompt and the serialized tools are then hashed, so two records can be
 * compared layer by layer without keeping the prompt text. record_provider_request_debug takes
 * finished JSON and appends it to the event store. No state is held here between calls.
 */
#include "runtime/prompt_debug/prompt_debug_snapshot.h"

#include <limits>

#include <fmt/format.h>

#include "commands/agent/providers/content_part.h"
#include "dev_logger/dev_log_entry.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/store/runtime_events.h"
#include "runtime/store/runtime_transaction.h"
#include "util/time.h"
#include "json/writer.h"
#include "util/blake3.h"
#include "util/text.h"

namespace zarvo::runtime::prompt_debug {

namespace {

using providers::ChatRole;

// The opening bracket and tag name are matched without a closing bracket, so a tag that carries
// attributes still matches.
constexpr std::string_view STABLE_MARK = "<stable_thread_context";
constexpr std::string_view CURRENT_MARK = "<current_user_context";
constexpr std::string_view BINDING_CONTRACT = "kind=\"mcp_binding_contract\"";

// Saturating add. The check subtracts from the maximum, so it cannot overflow itself: with the
// counter 3 below the maximum and an amount of 5, 5 > 3 holds and the counter stops at the maximum
// instead of wrapping to 1.
void add(std::uint64_t& counter, std::uint64_t amount) {
  counter = amount > std::numeric_limits<std::uint64_t>::max() - counter ? std::numeric_limits<std::uint64_t>::max()
                                                                         : counter + amount;
}

// A kind outside 1 to 5 is reported as OpenAI, so 0 and an unknown number such as 9 look the same
// in the record.
std::string_view provider_name(std::uint8_t kind) {
  switch (kind) {
    case 1: return "Anthropic";
    case 2: return "Gemini";
    case 3: return "XAI";
    case 4: return "Groq";
    case 5: return "Custom";
    default: return "OpenAI";
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The role is part of the test, so a user message that merely mentions "_observations" is not
// taken for memory.
bool is_memory(ChatRole role, std::string_view text) {
  return role == ChatRole::RuntimeContext && (contains(text, "_reflection") || contains(text, "_observations"));
}

// Counts matches that do not overlap, since the search resumes after the end of each hit: "aa" in
// "aaaa" gives 2. The needle must not be empty, or the search position would never advance.
std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
  std::uint64_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A layer: the texts of its messages joined by an empty line.
struct Layer {
  std::string text;
  // Kept apart from text.empty() because an empty message still takes its place in the layer:
  // appending "" and then "a" gives "\n\na", which hashes differently from "a" alone.
  bool empty = true;
  void append(std::string_view t) {
    if (!empty) text += "\n\n";
    text += t;
    empty = false;
  }
};

}  // namespace

// Most parts count the raw length of their fields, so a 30-byte URL with "image/png" counts 39.
// Tool calls and results are serialized first, so their size includes member names, quotes and
// escapes.
std::uint64_t content_part_char_count(const providers::ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::uint64_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, providers::TextPart>) {
          return p.text.size();
        } else if constexpr (std::is_same_v<P, providers::ImagePart>) {
          return p.image_url.size() + p.media_type.size();
        } else if constexpr (std::is_same_v<P, providers::FilePart>) {
          return p.file_url.size() + p.media_type.size();
        } else if constexpr (std::is_same_v<P, providers::ToolCallPart>) {
          // The JSON is built only to be measured. Renaming a member here changes the recorded
          // sizes of tool calls.
          json::JsonWriter w;
          w.begin_object().key("tool_call_id").value(p.tool_call_id).key("toolName").value(p.tool_name);
          w.key("input").value(p.input).end_object();
          return w.str().size();
        } else if constexpr (std::is_same_v<P, providers::ToolResultPart>) {
          json::JsonWriter w;
          w.begin_object().key("tool_call_id").value(p.tool_call_id).key("toolName").value(p.tool_name);
          w.key("output").value(p.output).key("isError").value(p.is_error).end_object();
          return w.str().size();
        } else if constexpr (std::is_same_v<P, providers::ThinkingPart>) {
          return p.thinking.size();
        } else {
          // An alternative not named above lands here and compiles only if it has a sized data
          // member.
          return p.data.size();
        }
      },
      part);
}

// The newline goes between parts even when one is empty, so "a" followed by "" renders as "a\n".
// Both the marker search and the layer hashes work on this text, so a change of format changes the
// hashes of unchanged prompts.
std::string render_message_text(const providers::ChatMessage& message) {
  std::string out;
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (i > 0) out += '\n';
    if (const auto* text = std::get_if<providers::TextPart>(&message.content[i])) {
      out += text->text;
    } else {
      out += providers::content_part_text(message.content[i]);
    }
  }
  return out;
}

// The text is hashed as the tools layer, so the order of tools and of members matters. A missing
// trusted flag is written as false and reads the same as an explicit false, while a missing server
// id becomes null.
std::string tools_json_text(const std::vector<providers::Tool>& tools) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& tool : tools) {
    w.begin_object().key("type").value(tool.type).key("function").begin_object();
    w.key("name").value(tool.function.name).key("description").value(tool.function.description);
    w.key("parameters").value(tool.function.parameters).end_object();
    w.key("serverId");
    if (tool.server_id) {
      w.value(*tool.server_id);
    } else {
      w.null();
    }
    w.key("trusted").value(tool.trusted.value_or(false)).end_object();
  }
  w.end_array();
  return w.str();
}

// The counters overlap and must not be summed: a 100-byte thinking part in an assistant message
// adds 100 to both the assistant and the thinking counter. A null state means that no compression
// state is available.
json::Json build_prompt_debug_snapshot(std::uint8_t provider_kind, const providers::ProviderCallConfig& call,
                                       const compression::CompressionState* state) {
  // Messages with the System role are added to this counter too, while systemHash further down
  // covers the system prompt alone.
  std::uint64_t system = call.system_prompt ? call.system_prompt->size() : 0;
  std::uint64_t developer = 0, user = 0, assistant = 0, tool_results = 0, tool_calls = 0, thinking = 0;
  std::uint64_t images = 0, files = 0;
  Layer stable, current, memory, historical;
  std::uint64_t contracts = 0;
  for (const auto& message : call.messages) {
    std::uint64_t size = 0;
    for (const auto& part : message.content) {
      auto part_size = content_part_char_count(part);
      add(size, part_size);
      if (std::holds_alternative<providers::ImagePart>(part)) add(images, 1);
      if (std::holds_alternative<providers::FilePart>(part)) add(files, 1);
      if (std::holds_alternative<providers::ToolCallPart>(part)) add(tool_calls, part_size);
      if (std::holds_alternative<providers::ThinkingPart>(part) ||
          std::holds_alternative<providers::RedactedThinkingPart>(part)) {
        add(thinking, part_size);
      }
      // A tool message is counted whole below; elsewhere only its results.
      if (std::holds_alternative<providers::ToolResultPart>(part) && message.role != ChatRole::Tool) {
        add(tool_results, part_size);
      }
    }
    // The size is the plain sum of the parts, without the newlines of the rendered text. Two text
    // parts of 5 bytes add 10 here, yet fill 11 bytes of a layer.
    switch (message.role) {
      case ChatRole::System: add(system, size); break;
      case ChatRole::RuntimeContext: add(developer, size); break;
      case ChatRole::User: add(user, size); break;
      case ChatRole::Assistant: add(assistant, size); break;
      case ChatRole::Tool: add(tool_results, size); break;
    }
    auto text = render_message_text(message);
    bool has_stable = contains(text, STABLE_MARK);
    bool has_current = contains(text, CURRENT_MARK);
    // Layers can share a message: runtime context that holds both marks is appended to the stable
    // and the current layer.
    if (message.role == ChatRole::RuntimeContext && has_stable) {
      stable.append(text);
      add(contracts, count_occurrences(text, BINDING_CONTRACT));
    }
    if (has_current) current.append(text);
    bool memory_message = is_memory(message.role, text);
    if (memory_message) memory.append(text);
    // Only a message that met none of the three tests goes here, so adding a mark to an old
    // message also changes the historical hash.
    if (!has_stable && !has_current && !memory_message) historical.append(text);
  }

  std::string tools_text;
  json::Json names = json::Json::array();
  std::uint64_t tool_count = 0;
  if (call.tools) {
    // A present but empty tool list serializes to "[]", 2 bytes, while an absent one leaves the
    // text empty. The two cases therefore differ in both toolsHash and toolSchemaChars.
    tools_text = tools_json_text(*call.tools);
    tool_count = call.tools->size();
    for (const auto& tool : *call.tools) {
      // Names that are blank after trimming are left out, so toolNames can be shorter than
      // toolCount.
      auto name = util::trim_unicode(tool.function.name);
      if (!name.empty()) names.push_back(std::string(name));
    }
  }

  // Hashes are written for empty layers too, so a reader can compare every field of two records
  // without checking for its presence.
  json::Json layers = {
      {"toolsHash", util::blake3_hex(tools_text)},
      {"systemHash", util::blake3_hex(call.system_prompt.value_or(""))},
      {"stableThreadContextHash", util::blake3_hex(stable.text)},
      {"compressionMemoryHash", util::blake3_hex(memory.text)},
      {"historicalMessagesHash", util::blake3_hex(historical.text)},
      {"currentTurnContextHash", util::blake3_hex(current.text)},
      {"stableThreadContextChars", stable.text.size()},
      {"mcpBindingContractCount", contracts},
      {"compressionMemoryChars", memory.text.size()},
      {"historicalMessagesChars", historical.text.size()},
      {"currentTurnContextChars", current.text.size()},
  };

  // Without a search mode this stays JSON null and the native flag stays false.
  json::Json web_mode;
  bool native = false;
  if (call.options && call.options->web_search_mode) {
    web_mode = *call.options->web_search_mode;
    native = call.options->web_search_enabled && *call.options->web_search_mode == "native";
  }

  // Without a state the object holds only this member, so readers must accept that the others are
  // absent. A state with neither a reflection nor observations has them all but still reports
  // applied as false.
  json::Json compression = {{"applied", false}};
  if (state) {
    compression = {
        {"applied", state->active_reflection.has_value() || !state->active_observations.empty()},
        {"scopeKind", state->scope_kind},
        {"scopeRef", state->scope_ref},
        {"observationCount", state->active_observations.size()},
        {"hasReflection", state->active_reflection.has_value()},
        {"lastObservedOutputSequence", state->last_observed_output_sequence
                                           ? json::Json(*state->last_observed_output_sequence)
                                           : json::Json()},
        {"liveTailMessageCount", state->live_tail_message_count},
        {"liveTailItemCount", state->live_tail_item_count},
    };
  }

  return {
      {"provider", provider_name(provider_kind)},
      {"model", call.model},
      {"requestId", call.request_id},
      {"stream", call.wants_stream()},
      {"messageCount", call.messages.size()},
      {"systemChars", system},
      {"developerMessageChars", developer},
      {"userMessageChars", user},
      {"assistantHistoryChars", assistant},
      {"toolResultChars", tool_results},
      {"toolCallChars", tool_calls},
      {"thinkingChars", thinking},
      {"imagePartCount", images},
      {"filePartCount", files},
      {"toolSchemaChars", tools_text.size()},
      {"toolCount", tool_count},
      {"toolNames", names},
      {"mcpBindingContractCount", contracts},
      {"cacheLayers", layers},
      {"nativeWebSearchEnabled", native},
      {"webSearchMode", web_mode},
      {"compression", compression},
  };
}

void record_provider_request_debug(database::Connection& connection, const store::ClaimedJob& job,
                                   const json::Json& record) {
  store::NewRuntimeEvent event;
  event.id = store::new_runtime_id("evt");
  event.aggregate_type = std::string(store::aggregate::ATTEMPT);
  event.aggregate_id = job.attempt_id;
  event.category = "telemetry";
  event.type = "attempt.provider_request_built";
  event.created_at = util::now_rfc3339();
  event.run_id = job.run_id;
  event.job_id = job.job_id;
  event.attempt_id = job.attempt_id;
  event.payload = record;
  // Nothing is returned to the caller, so the log entry is the only sign of a failed append.
  if (auto appended = store::append_runtime_event(connection, event); !appended) {
    dev_logger::push_dev_log(
        dev_logger::DevLogLevel::Warn, dev_logger::DevLogCategory::System,
        fmt::format("failed to append provider request debug event for attempt {}: {}", job.attempt_id,
                    appended.error().text()));
  }
}

}  // namespace zarvo::runtime::prompt_debug
