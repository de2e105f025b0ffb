/*
 * Converts the chat history into a list of role/content turns plus a separate system text.
 * map_messages_to_interactions walks the messages in order, sends each part through
 * map_content_part or map_tool_result, and drops parts for which these return nullopt. It
 * remembers the name of each tool call by its id, so a later tool result can be labelled with the
 * name it answers. Turn contents stay arrays while turns are built and merged; a last pass folds
 * text-only contents into one string.
 */
#include "commands/agent/providers/adapters/gemini/mappers/gemini_messages.h"

#include <map>

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_result.h"
#include "util/text.h"

namespace zarvo::providers::gemini {

using dev_logger::DevLogLevel;

namespace {

bool has_visible(std::string_view text) { return !util::trim_unicode(text).empty(); }

// A data URL is sent inline (the part after its first comma), anything else
// by reference; a data URL without a comma cannot be sent.
std::optional<Json> media_item(std::string type, const std::string& reference, const std::string& media_type) {
  // The MIME type comes from the caller's field and not from the URL's own header. For
  // "data:image/png;base64,AAAA" the item carries "AAAA" as data.
  Json item{{"type", std::move(type)}, {"mime_type", media_type}};
  if (reference.starts_with("data:")) {
    auto comma = reference.find(',');
    if (comma == std::string::npos) return std::nullopt;
    item["data"] = reference.substr(comma + 1);
  } else {
    item["uri"] = reference;
  }
  return item;
}

// A signed thought is kept even when its text is empty, since the signature alone is worth
// sending; an unsigned one needs text. The summary is added to a signed thought only when there is
// text.
std::optional<Json> map_thinking(const ThinkingPart& part) {
  log_provider(DevLogLevel::Debug,
               fmt::format("[Gemini Mapper] ContentPart::Thinking: has_signature={} sig_preview={} thinking_len={}",
                           part.signature.has_value(), part.signature ? first_chars(*part.signature, 30) : "",
                           part.thinking.size()));
  Json summary = Json::array({Json{{"type", "text"}, {"text", part.thinking}}});
  if (!part.signature) {
    if (part.thinking.empty()) return std::nullopt;
    return Json{{"type", "thought"}, {"summary", std::move(summary)}};
  }
  Json item{{"type", "thought"}, {"signature", *part.signature}};
  if (!part.thinking.empty()) item["summary"] = std::move(summary);
  log_provider(DevLogLevel::Debug,
               "[Gemini Mapper] Emitting thought with signature: " + first_chars(compact_json(item), 200));
  return item;
}

// The first non-blank fallback text of a payload whose content list is empty.
std::string empty_content_fallback(const Json& payload) {
  // Returns a pointer into the payload rather than a copy, so it is valid only while the payload
  // is unchanged; the callers below copy it on return.
  auto visible = [](const Json* v) -> const std::string* {
    return (v && v->is_string() && has_visible(v->get_ref<const std::string&>())) ? &v->get_ref<const std::string&>()
                                                                                  : nullptr;
  };
  const Json* error = find_member(payload, "error");
  if (auto* s = visible(error ? find_member(*error, "message") : nullptr)) return *s;
  const Json* raw = find_member(payload, "raw_output");
  if (raw) {
    if (auto* s = visible(find_member(*raw, "error"))) return *s;
    const Json* message = find_member(*raw, "message");
    // The second spelling is tried only when the first key is not found. A "message" that is
    // present but blank does not fall through to "_msg"; the search moves on to the next action
    // instead.
    if (auto* s = visible(message ? message : find_member(*raw, "_msg"))) return *s;
    const Json* next = find_member(*raw, "nextAction");
    if (auto* s = visible(next ? next : find_member(*raw, "next_action"))) return *s;
    std::string text = canonical_json_string(*raw);
    // With no single readable field, the whole raw output is sent as text, except when it is blank
    // or just "null".
    if (has_visible(text) && text != "null") return text;
  }
  return "Tool returned no model-visible content.";
}

std::vector<std::string> content_types(const Json& content) {
  std::vector<std::string> out;
  if (content.is_array())
    for (const auto& item : content)
      if (const std::string* t = find_string(item, "type")) out.push_back(*t);
  return out;
}

// The texts of a list made only of text items.
std::optional<std::vector<std::string>> collect_plain_texts(const Json& content) {
  std::vector<std::string> texts;
  for (const auto& item : content) {
    const std::string* type = find_string(item, "type");
    const std::string* text = find_string(item, "text");
    // One item that is not text, or has no string text, rejects the whole list, so a mixed content
    // is never partly flattened.
    if (!type || *type != "text" || !text) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

}  // namespace

// Replaces empty arrays and objects with null at every depth. Parents are tested before their
// children and keep their keys, so {"a":{"b":[]}} becomes {"a":{"b":null}} and "a" is not emptied
// in turn.
void null_empty_containers(Json& value) {
  if (value.is_array()) {
    if (value.empty()) {
      value = nullptr;
      return;
    }
    for (auto& e : value) null_empty_containers(e);
  } else if (value.is_object()) {
    if (value.empty()) {
      value = nullptr;
      return;
    }
    for (auto& [k, v] : value.items()) null_empty_containers(v);
  }
}

// Builds a function_result item, or returns nullopt when no usable name or call id is found. The
// two overrides rank differently: the name override beats the part's own name, while the id
// override is used only when the part's own id is blank.
std::optional<Json> map_tool_result(const ToolResultPart& part, const std::optional<std::string>& name_override,
                                    const std::optional<std::string>& call_id_override,
                                    const std::optional<std::string>& signature) {
  std::optional<std::string> name = name_override;
  if (!name && has_visible(part.tool_name)) name = part.tool_name;
  if (!name) {
    const Json* sc = find_member(part.output, "structuredContent");
    const Json* action = sc ? find_member(*sc, "action") : nullptr;
    // An action that is not a string is passed over, and the two spellings of the tool name in the
    // output are tried next.
    if (action && action->is_string()) name = action->get<std::string>();
    else if (const std::string* t = find_string(part.output, "tool_name")) name = *t;
    else if (const std::string* t2 = find_string(part.output, "toolName")) name = *t2;
  }
  std::optional<std::string> call_id;
  if (has_visible(part.tool_call_id)) call_id = part.tool_call_id;
  else if (call_id_override) call_id = call_id_override;
  else if (const std::string* t = find_string(part.output, "tool_call_id")) call_id = *t;
  else if (const std::string* t2 = find_string(part.output, "toolCallId")) call_id = *t2;
  // The override and the names read from the output were not tested for blanks above, so this
  // check covers every source.
  if (!name || !has_visible(*name)) {
    log_provider(DevLogLevel::Warn, "[Gemini Mapper] Skipping ToolResult with empty tool_name");
    return std::nullopt;
  }
  if (!call_id || !has_visible(*call_id)) {
    log_provider(DevLogLevel::Warn,
                 fmt::format("[Gemini Mapper] Skipping ToolResult with empty tool_call_id for '{}'", *name));
    return std::nullopt;
  }
  Json payload = build_tool_result_payload(part);
  // Must run before null_empty_containers, which would turn the empty list into null and leave no
  // place for the fallback text.
  if (const Json* content = find_member(payload, "content"); content && content->is_array() && content->empty())
    payload["content"] = Json::array({Json{{"type", "text"}, {"text", empty_content_fallback(payload)}}});
  null_empty_containers(payload);
  Json item{{"type", "function_result"}, {"name", *name}, {"call_id", *call_id}, {"result", std::move(payload)}};
  // The flag is written only for failures; a successful result has no is_error key.
  if (part.is_error) item["is_error"] = true;
  if (signature) item["signature"] = *signature;
  return item;
}

// The role is ignored: a part maps the same way whoever sent it. Nullopt means the part adds
// nothing to the turn, as with empty text or an unknown kind.
std::optional<Json> map_content_part(const ContentPart& part, ChatRole) {
  return std::visit(
      [](const auto& p) -> std::optional<Json> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPart>) {
          if (p.text.empty()) return std::nullopt;
          return Json{{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ImagePart>) {
          return media_item("image", p.image_url, p.media_type);
        } else if constexpr (std::is_same_v<P, FilePart>) {
          // Anything that is neither audio nor video goes out as a document: "audio/mpeg" gives
          // "audio", "application/pdf" gives "document".
          std::string type = "document";
          if (p.media_type.size() >= 6 && p.media_type.starts_with("audio/")) type = "audio";
          else if (p.media_type.size() >= 6 && p.media_type.starts_with("video/")) type = "video";
          return media_item(std::move(type), p.file_url, p.media_type);
        } else if constexpr (std::is_same_v<P, ToolCallPart>) {
          Json item{{"type", "function_call"}, {"name", p.tool_name}, {"id", p.tool_call_id}, {"arguments", p.input}};
          if (p.thought_signature) item["signature"] = *p.thought_signature;
          return item;
        } else if constexpr (std::is_same_v<P, ToolResultPart>) {
          // No overrides are passed here, so the name and id must come from the part itself or
          // from its output.
          return map_tool_result(p, std::nullopt, std::nullopt, p.thought_signature);
        } else if constexpr (std::is_same_v<P, ThinkingPart>) {
          return map_thinking(p);
        } else {
          return std::nullopt;
        }
      },
      part);
}

// Gives one log line per turn, such as "turn[0]:user -> [text,image]". A string content is shown
// as "text", because the final pass of map_messages_to_interactions folds text-only lists into
// strings.
std::vector<std::string> describe_turns(const Json& turns) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Json& turn = turns[i];
    const std::string* role = find_string(turn, "role");
    std::string items;
    if (const Json* content = find_member(turn, "content")) {
      if (content->is_array()) {
        auto types = content_types(*content);
        for (std::size_t k = 0; k < types.size(); ++k) items += (k ? "," : "") + types[k];
      } else if (content->is_string()) {
        items = "text";
      }
    }
    out.push_back(fmt::format("turn[{}]:{} -> [{}]", i, role ? *role : std::string("?"), items));
  }
  return out;
}

GeminiTurns map_messages_to_interactions(const std::vector<ChatMessage>& messages) {
  GeminiTurns result;
  if (messages.empty()) return result;
  Json& turns = result.turns;
  // Spans the whole history, so a tool message can find a call made in an earlier message. If an
  // id is used again, the later name replaces the earlier one.
  std::map<std::string, std::string> call_names;
  for (const auto& message : messages) {
    if (message.role == ChatRole::System) {
      std::string joined;
      bool first = true;
      for (const auto& part : message.content)
        if (const auto* t = std::get_if<TextPart>(&part)) {
          if (!first) joined += "\n";
          joined += t->text;
          first = false;
        }
      // Texts within a message and across system messages are joined by newlines: parts "a" and
      // "b", then a message "c", give "a\nb\nc". A system message never becomes a turn.
      if (!joined.empty()) result.system_text = result.system_text ? *result.system_text + "\n" + joined : joined;
      continue;
    }
    std::string role = message.role == ChatRole::Assistant ? "model" : "user";
    std::map<std::string, std::string> own_calls;
    // The calls are gathered before any part is mapped, so a result placed ahead of its call in
    // the same message still finds the name.
    for (const auto& part : message.content)
      if (const auto* call = std::get_if<ToolCallPart>(&part))
        if (has_visible(call->tool_call_id) && has_visible(call->tool_name)) {
          own_calls[call->tool_call_id] = call->tool_name;
          call_names[call->tool_call_id] = call->tool_name;
        }
    std::optional<std::pair<std::string, std::string>> single;
    // With exactly one distinct call id, a result lacking an id can only belong to that call. With
    // two or more the match would be ambiguous, so no guess is made.
    if (own_calls.size() == 1) single = *own_calls.begin();

    Json main = Json::array(), lifted = Json::array();
    for (const auto& part : message.content) {
      const auto* tr = std::get_if<ToolResultPart>(&part);
      // Parts that are not tool results, and results inside user or runtime context messages, stay
      // in the message's own turn and get no name lookup.
      if (!tr || message.role == ChatRole::User || message.role == ChatRole::RuntimeContext) {
        if (auto item = map_content_part(part, message.role)) main.push_back(std::move(*item));
        continue;
      }
      if (message.role == ChatRole::Tool) {
        std::optional<std::string> name;
        // The recorded call name takes precedence over the result's own tool_name. Without a match
        // the name stays unset and map_tool_result looks for one itself.
        if (auto it = call_names.find(tr->tool_call_id); it != call_names.end()) name = it->second;
        if (auto item = map_tool_result(*tr, name, std::nullopt, tr->thought_signature)) main.push_back(std::move(*item));
        continue;
      }
      // Results embedded in a message that maps to the "model" role are lifted out, because they
      // are sent in a "user" turn.
      std::optional<std::string> name, call_id;
      if (has_visible(tr->tool_call_id)) {
        if (auto it = own_calls.find(tr->tool_call_id); it != own_calls.end()) name = it->second;
      } else if (single) {
        name = single->second;
        call_id = single->first;
      }
      if (auto item = map_tool_result(*tr, name, call_id, tr->thought_signature)) lifted.push_back(std::move(*item));
    }
    if (!main.empty()) {
      // Back-to-back model messages share one turn. Lifted results break the run: once they have
      // added a user turn, the next model message starts a new one.
      if (role == "model" && !turns.empty() && turns.back().value("role", "") == "model" &&
          turns.back()["content"].is_array()) {
        for (auto& item : main) turns.back()["content"].push_back(std::move(item));
      } else {
        turns.push_back(Json{{"role", role}, {"content", std::move(main)}});
      }
    }
    // Pushed after the message's main turn, so the results follow the calls they answer.
    if (!lifted.empty()) turns.push_back(Json{{"role", "user"}, {"content", std::move(lifted)}});
  }
  // A history that opens with the model gets a short user turn in front, so the list never starts
  // with "model".
  if (!turns.empty() && turns[0].value("role", "") == "model") {
    log_provider(DevLogLevel::Warn, "[Gemini Mapper] First turn is 'model' - prepending synthetic user turn");
    turns.insert(turns.begin(), Json{{"role", "user"},
                                     {"content", Json::array({Json{{"type", "text"}, {"text", "(continuing conversation)"}}})}});
  }
  // Has to come after the merging above, which appends to array contents. Texts "a" and "b" become
  // the string "a\nb"; a turn that also holds an image or a call keeps its array.
  for (auto& turn : turns) {
    auto& content = turn["content"];
    if (!content.is_array() || content.empty()) continue;
    if (auto texts = collect_plain_texts(content)) {
      std::string joined;
      for (std::size_t i = 0; i < texts->size(); ++i) joined += (i ? "\n" : "") + (*texts)[i];
      content = joined;
    }
  }
  // Reached when, for example, the input held only system messages. An empty input returned
  // earlier and logs no warning.
  if (turns.empty()) {
    std::optional<std::string> preview;
    if (result.system_text) preview = first_chars(*result.system_text, 100);
    log_provider(DevLogLevel::Warn,
                 fmt::format("[Gemini Mapper] EMPTY TURNS! Input had {} messages but produced 0 turns. system_text={}",
                             messages.size(), debug_optional_text(preview)));
  }
  // The turn summaries are built only when logging is on, since nothing else uses them.
  if (provider_log_enabled()) {
    auto summaries = describe_turns(turns);
    std::string joined;
    for (std::size_t i = 0; i < summaries.size(); ++i) joined += (i ? " | " : "") + summaries[i];
    log_provider(DevLogLevel::Debug, "[Gemini Mapper] map_messages_to_interactions complete: " + joined);
  }
  return result;
}

}  // namespace zarvo::providers::gemini
