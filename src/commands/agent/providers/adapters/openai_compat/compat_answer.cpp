/*
 * Reads a complete reply from an OpenAI-compatible endpoint without knowing beforehand which of
 * three shapes it has. read_compat_answer parses the body and offers it to the readers in a fixed
 * order. Each gives nullopt if the shape is not its own, an error if the shape fits but holds no
 * usable answer, or the response. The text and argument helpers accept the looser forms that such
 * endpoints send.
 */
#include "commands/agent/providers/adapters/openai_compat/compat_answer.h"

#include "commands/agent/providers/json_access.h"

#include <fmt/format.h>

#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_arguments.h"
#include "util/text.h"

namespace zarvo::providers::openai_compat {

using json::Json;

namespace {

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

ProviderResponse text_answer(std::string text) { return ProviderResponse::text(std::move(text)); }

// Keys as a debug list: ["a", "b"].
std::string debug_key_list(const Json& value) {
  std::string out = "[";
  // Any value that is not an object, such as a top-level array, is shown as an empty list.
  if (value.is_object()) {
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += '"';
      for (char c : it.key()) {
        if (c == '"' || c == '\\') out += {'\\', c};
        else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
      }
      out += '"';
    }
  }
  return out + "]";
}

}  // namespace

// Accepts "x" and {"value": "x"} alike. nullopt means there is no text at all, which callers can
// tell from a text that is empty.
std::optional<std::string> json_text_or_value_field(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const Json* v = find_member(value, "value"); v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Takes each element's "text" first and falls back to the element itself: {"text": "a"}, {"text":
// {"value": "b"}}, "c" and {"value": "d"} give a, b, c, d. Elements with no text are skipped.
std::vector<std::string> collect_text_parts(const Json& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const auto& element : array) {
    std::optional<std::string> text;
    if (const Json* t = find_member(element, "text")) text = json_text_or_value_field(*t);
    if (!text) text = json_text_or_value_field(element);
    if (text) texts.push_back(std::move(*text));
  }
  return texts;
}

// Joins the pieces with no separator, so "ab" and "cd" give "abcd". Null, numbers and objects give
// an empty string.
std::string message_content_text(const Json& value) {
  if (value.is_array()) {
    std::string out;
    for (const auto& t : collect_text_parts(value)) out += t;
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  return "";
}

// Null and blank strings mean a call without arguments and become an empty object. A non-blank
// string is parsed, and a value that is already structured is returned as it came.
Json parse_tool_arguments(const Json& arguments) {
  if (arguments.is_null()) return Json::object();
  if (arguments.is_string()) {
    const auto& text = arguments.get_ref<const std::string&>();
    if (is_blank(text)) return Json::object();
    // Arguments the model got wrong are its to correct: the call is kept,
    // marked, and answered with the parse error instead of failing the run.
    return parse_tool_arguments_or_marker(text);
  }
  return arguments;
}

// A non-empty "choices" array claims the body. From then on a missing message is an error and not
// a nullopt, so the later readers do not get to try it. Only the first choice is read.
ShapeOutcome read_chat_completion_answer(const Json& value) {
  const Json* choices = find_member(value, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json* message = find_member((*choices)[0], "message");
  if (!message) return std::unexpected<std::string>("No message in first choice");
  if (const Json* calls = find_member(*message, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
    ProviderResponse response{ProviderResponse::Form::ToolCalls, {}};
    for (const auto& call : *calls) {
      const Json* function = find_member(call, "function");
      // An entry without a function object names nothing to run and is skipped.
      if (!function || !function->is_object()) continue;
      const Json* id = find_member(call, "id");
      const Json* name = find_member(*function, "name");
      std::string tool_name = name && name->is_string() ? name->get<std::string>() : "";
      const Json* args = find_member(*function, "arguments");
      response.parts.push_back(ToolCallPart{id && id->is_string() ? id->get<std::string>() : "", tool_name,
                                            parse_tool_arguments(args ? *args : Json()), std::nullopt});
    }
    return response;
  }
  std::string text;
  if (const Json* content = find_member(*message, "content")) text = message_content_text(*content);
  // A refusal takes the place of the answer only when the content gave no text, so the user sees
  // the model's reason and not an empty reply.
  if (text.empty()) {
    if (const Json* refusal = find_member(*message, "refusal"); refusal && refusal->is_string()) text = refusal->get<std::string>();
  }
  return text_answer(std::move(text));
}

// Any one of the three keys is enough to claim the body, so a failed reply with just a status and
// an error still reports its own message.
ShapeOutcome read_responses_answer(const Json& value) {
  if (!find_member(value, "output") && !find_member(value, "output_text") && !find_member(value, "status")) return std::nullopt;
  // The Responses format carries "error": null on success, so the mere presence of the key proves
  // nothing.
  if (const Json* error = find_member(value, "error"); error && !error->is_null()) {
    const Json* m = find_member(*error, "message");
    return std::unexpected(fmt::format("Responses API returned error: {}",
                                       m && m->is_string() ? m->get<std::string>() : "Unknown Responses API error"));
  }
  std::string text;
  if (const Json* ot = find_member(value, "output_text"))
    if (auto t = json_text_or_value_field(*ot)) text += *t;
  // Consulted only if "output_text" gave nothing; an object here without a string "value" adds
  // nothing.
  if (const Json* t = find_member(value, "text"); t && text.empty())
    if (auto v = json_text_or_value_field(*t)) text = *v;
  std::vector<ContentPart> calls;
  if (const Json* output = find_member(value, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      const Json* type = find_member(item, "type");
      if (!type || !type->is_string()) continue;
      const auto& t = type->get_ref<const std::string&>();
      if (t == "function_call" || t == "tool_call") {
        const Json* id = find_member(item, "call_id");
        // "call_id" is the one a tool result is matched to, so "id" serves only when that key is
        // absent.
        if (!id) id = find_member(item, "id");
        std::optional<std::string> call_id;
        if (id && id->is_string()) call_id = id->get<std::string>();
        const Json* name = find_member(item, "name");
        std::optional<std::string> tool_name;
        if (name && name->is_string()) tool_name = name->get<std::string>();
        const Json* args = find_member(item, "arguments");
        // Unlike the chat-completion reader, which keeps a call with an empty id or name, this one
        // drops it.
        if (!call_id || call_id->empty() || !tool_name || tool_name->empty()) continue;
        calls.push_back(ToolCallPart{*call_id, *tool_name, parse_tool_arguments(args ? *args : Json()),
                                     std::nullopt});
      } else if (t == "message") {
        if (const Json* content = find_member(item, "content"); content && content->is_array()) {
          for (const auto& element : *content) {
            std::optional<std::string> piece;
            if (const Json* et = find_member(element, "text")) piece = json_text_or_value_field(*et);
            if (!piece) piece = json_text_or_value_field(element);
            if (piece) text += *piece;
          }
        }
      }
    }
  }
  // Calls win over text: whatever was gathered from the messages is left out once there is a call.
  if (!calls.empty()) return ProviderResponse{ProviderResponse::Form::ToolCalls, std::move(calls)};
  if (is_blank(text)) return std::unexpected<std::string>("Responses API payload had no assistant text or tool calls");
  return text_answer(std::move(text));
}

// All three keys are required, since "message" alone is too common to identify the shape. That
// check also makes the second lookup's dereference valid.
ShapeOutcome read_proxy_answer(const Json& value) {
  if (!find_member(value, "message") || !find_member(value, "provider") || !find_member(value, "responseId")) return std::nullopt;
  auto text = message_content_text(*find_member(value, "message"));
  if (is_blank(text)) return std::unexpected<std::string>("Proxy response payload had an empty top-level 'message' field");
  return text_answer(std::move(text));
}

ProviderResult read_compat_answer(std::string_view body, const StreamEmitter& emitter) {
  auto parsed = providers::parse_peer_json(body);
  if (!parsed) {
    return std::unexpected(ProviderFailure(fmt::format("OpenAI-compatible endpoint returned invalid JSON: {}. Body preview: {}",
                                                       parsed.error(), util::utf8_char_slice(body, 0, 500))));
  }
  // Order decides when shapes overlap: a body with both a filled "choices" and an "output" is read
  // as a chat completion. The outer optional says whether the reader claimed the body, the inner
  // expected whether it found an answer, and the first claim ends the search either way.
  for (auto reader : {&read_chat_completion_answer, &read_responses_answer, &read_proxy_answer}) {
    if (auto outcome = reader(*parsed)) {
      if (*outcome) return std::move(**outcome);
      return std::unexpected(ProviderFailure(std::move(outcome->error())));
    }
  }
  // Reached only when no reader claimed the body. This is the one failure here that is also logged
  // and sent as an error event; the others are just returned.
  auto message = fmt::format(
      "OpenAI-compatible endpoint returned an unsupported response shape. Top-level keys: {}. Body preview: {}",
      debug_key_list(*parsed), util::utf8_char_slice(body, 0, 1000));
  log_provider(dev_logger::DevLogLevel::Error, fmt::format("[OpenAI-Compat] {}", message));
  auto error = provider_server_error(message);
  if (auto sent = emitter.emit_stream_error(error); !sent) return std::unexpected(ProviderFailure(sent.error()));
  return std::unexpected(ProviderFailure(std::move(error)));
}

}  // namespace zarvo::providers::openai_compat
