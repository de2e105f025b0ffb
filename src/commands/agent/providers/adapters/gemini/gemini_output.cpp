/*
 * Reads Gemini Interactions JSON of varying shape into text, thoughts, function calls and
 * signatures. A finished interaction passes through collect_interaction_outputs, which unwraps it
 * into flat items, and then extract_interaction_output, which sorts those items into one
 * InteractionOutput. The collect_* walkers instead recurse through a value of any shape and append
 * to vectors the caller owns. For streamed arguments the caller keeps the call and the text buffer
 * between fragments, and finish_function_call_arguments has to come last to settle what is still
 * buffered.
 */
#include "commands/agent/providers/adapters/gemini/gemini_output.h"

#include <fmt/format.h>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "dev_logger/dev_log_writers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::providers::gemini {

namespace {

bool is_type(const Json& item, std::string_view type) {
  const std::string* t = find_string(item, "type");
  return t && *t == type;
}

const std::string* non_empty_string(const Json& value, std::string_view key) {
  const std::string* s = find_string(value, key);
  return (s && !s->empty()) ? s : nullptr;
}

Json text_item(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// Text arguments are parsed; text that is not JSON is kept as a JSON string.
Json parse_or_keep(const std::string& text) {
  auto parsed = providers::parse_peer_json(text);
  return parsed ? std::move(*parsed) : Json(text);
}

}  // namespace

// A non-empty string becomes one text item, an array gives its elements and an object gives
// itself. Null, numbers, booleans and the empty string give an empty list, which
// flatten_output_item treats as having no content.
std::vector<Json> content_to_items(const Json& content) {
  std::vector<Json> items;
  if (content.is_string()) {
    if (!content.get_ref<const std::string&>().empty()) items.push_back(text_item(content.get<std::string>()));
  } else if (content.is_array()) {
    for (const auto& e : content) items.push_back(e);
  } else if (content.is_object()) {
    items.push_back(content);
  }
  return items;
}

// Unwraps one item recursively and appends the leaves in document order. For example
// {"type":"message","content":[{"type":"output_text","text":"Hi"}]} appends just
// {"type":"text","text":"Hi"}.
void flatten_output_item(const Json& item, std::vector<Json>& out) {
  if (const std::string* type = find_string(item, "type")) {
    if (*type == "message" || *type == "user_input" || *type == "model_output") {
      std::vector<Json> inner;
      if (const Json* content = find_member(item, "content")) inner = content_to_items(*content);
      if (inner.empty()) {
        // A wrapper without usable content is kept whole, because extract_interaction_output can
        // still look for an answer under its other members.
        out.push_back(item);
      } else {
        for (const auto& i : inner) flatten_output_item(i, out);
      }
    } else if (*type == "output_text") {
      // Only the type changes; the copy keeps the other members, such as a signature.
      Json copy = item;
      copy["type"] = "text";
      out.push_back(std::move(copy));
    } else {
      out.push_back(item);
    }
    return;
  }
  if (const std::string* text = non_empty_string(item, "text")) {
    out.push_back(text_item(*text));
    return;
  }
  if (const Json* content = find_member(item, "content")) {
    auto inner = content_to_items(*content);
    if (!inner.empty()) {
      for (const auto& i : inner) flatten_output_item(i, out);
      return;
    }
  }
  out.push_back(item);
}

// The first source found decides. An "outputs" array ends the search even when it is empty, and
// "output" is consulted only when "outputs" is absent.
std::vector<Json> collect_interaction_outputs(const Json& interaction) {
  std::vector<Json> out;
  const Json* outputs = find_member(interaction, "outputs");
  if (!outputs) outputs = find_member(interaction, "output");
  if (outputs && outputs->is_array()) {
    for (const auto& e : *outputs) flatten_output_item(e, out);
    return out;
  }
  if (const std::string* text = non_empty_string(interaction, "output_text")) return {text_item(*text)};
  if (const Json* steps = find_member(interaction, "steps"); steps && steps->is_array()) {
    for (const auto& e : *steps) flatten_output_item(e, out);
    return out;
  }
  // The interaction may sit inside an envelope, so the same search runs one level down. An
  // envelope that yields nothing lets the next key have its turn.
  for (std::string_view key : {"interaction", "response", "result"}) {
    if (const Json* nested = find_member(interaction, key)) {
      auto found = collect_interaction_outputs(*nested);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// Joins the item's own text, its summary entries and its content, in that order and without
// separators.
void append_thought_text(const Json& item, std::string& out) {
  if (const std::string* text = non_empty_string(item, "text")) out += *text;
  if (const Json* summary = find_member(item, "summary"); summary && summary->is_array()) {
    for (const auto& e : *summary)
      if (const std::string* t = non_empty_string(e, "text")) out += *t;
  }
  if (const Json* content = find_member(item, "content")) {
    std::vector<std::string> texts;
    collect_text_fragments(*content, texts);
    for (const auto& t : texts) out += t;
  }
}

InteractionOutput extract_interaction_output(const std::vector<Json>& items) {
  InteractionOutput out;
  // The first signature met is kept; later items cannot replace it.
  auto signature_step = [&](const Json& item) {
    if (!out.signature) out.signature = extract_thought_signature(item);
  };
  for (const auto& item : items) {
    const std::string* type = find_string(item, "type");
    if (type && (*type == "text" || *type == "output_text")) {
      if (const std::string* t = non_empty_string(item, "text")) out.text += *t;
    } else if (type && (*type == "thought" || *type == "reasoning")) {
      append_thought_text(item, out.thinking);
      signature_step(item);
    } else if (type && *type == "function_call") {
      // An item without a string name gives no call and is dropped. A signature on the call stays
      // with the call and does not become the output's signature.
      if (auto call = parse_function_call(item)) out.function_calls.push_back(std::move(*call));
    } else if (type && (*type == "model_output" || *type == "message")) {
      // A wrapper is unpacked and extracted on its own, then appended, so text and calls keep
      // their order. Its signature counts only if no earlier item had one.
      auto inner = extract_interaction_output(collect_interaction_outputs(item));
      out.text += inner.text;
      out.thinking += inner.thinking;
      for (auto& c : inner.function_calls) out.function_calls.push_back(std::move(c));
      if (!out.signature) out.signature = std::move(inner.signature);
    } else {
      // Items of unknown or missing type still add their text and may supply the signature.
      if (const std::string* t = non_empty_string(item, "text")) out.text += *t;
      signature_step(item);
    }
  }
  return out;
}

std::optional<std::string> extract_thought_signature(const Json& object) {
  // The first key present decides: if its value is not a string the result is empty, and the
  // remaining spellings are not tried.
  for (std::string_view key : {"signature", "thought_signature", "thoughtSignature"}) {
    if (const Json* m = find_member(object, key)) {
      if (m->is_string()) return m->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<GeminiFunctionCall> parse_function_call(const Json& item) {
  // The call may be nested under "function_call" or be the item itself. When nested, name, id,
  // arguments and signature are all read from the inner object.
  const Json* source = find_member(item, "function_call");
  const Json& o = source ? *source : item;
  const Json* name = nullptr;
  for (std::string_view key : {"name", "tool_name", "toolName"})
    if ((name = find_member(o, key))) break;
  if (!name || !name->is_string()) return std::nullopt;
  GeminiFunctionCall call;
  call.name = name->get<std::string>();
  // The search stops at the first id key present, even if its value is not a string; the id then
  // stays empty.
  for (std::string_view key : {"id", "call_id", "callId", "tool_call_id", "toolCallId"}) {
    if (const Json* id = find_member(o, key)) {
      if (id->is_string()) call.id = id->get<std::string>();
      break;
    }
  }
  const Json* args = find_member(o, "arguments");
  if (!args) args = find_member(o, "args");
  // The string "{\"a\":1}" becomes the object {"a":1}, while "abc" stays a JSON string. Without
  // either key the default empty object remains.
  if (args) call.arguments = args->is_string() ? parse_or_keep(args->get<std::string>()) : *args;
  call.signature = extract_thought_signature(o);
  return call;
}

void collect_text_fragments(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) out.push_back(value.get<std::string>());
    return;
  }
  if (value.is_array()) {
    for (const auto& e : value) collect_text_fragments(e, out);
    return;
  }
  if (!value.is_object()) return;
  const std::string* type = find_string(value, "type");
  if (type) {
    // These types end the walk for their whole subtree, so text inside a tool result or a thought
    // summary does not mix with the collected text.
    static constexpr std::string_view skipped[] = {"tool_call", "function_call", "function_result", "thought_summary",
                                                   "google_search_call", "google_search_result"};
    for (auto s : skipped)
      if (*type == s) return;
  }
  // An object of another type, such as "thought", does not add its own text, yet its children are
  // still visited below.
  if (!type || *type == "text" || *type == "output_text")
    if (const std::string* t = non_empty_string(value, "text")) out.push_back(*t);
  for (std::string_view key : {"content", "parts", "output", "outputs"})
    if (const Json* m = find_member(value, key)) collect_text_fragments(*m, out);
  if (const Json* delta = find_member(value, "delta")) collect_text_fragments(*delta, out);
}

void collect_function_calls(const Json& value, std::vector<GeminiFunctionCall>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_function_calls(e, out);
    return;
  }
  if (!value.is_object()) return;
  // An object without type or "function_call" counts as a call only with both name and arguments.
  // A match ends the descent, so members of a call are not collected as further calls.
  if (is_type(value, "function_call") || value.contains("function_call") ||
      (value.contains("name") && value.contains("arguments"))) {
    if (auto call = parse_function_call(value)) out.push_back(std::move(*call));
    return;
  }
  for (std::string_view key : {"content", "parts", "output", "outputs"})
    if (const Json* m = find_member(value, key)) collect_function_calls(*m, out);
  if (const Json* delta = find_member(value, "delta")) collect_function_calls(*delta, out);
}

void collect_thought_texts(const Json& value, std::vector<std::string>& out, std::optional<std::string>& signature) {
  if (value.is_array()) {
    for (const auto& e : value) collect_thought_texts(e, out, signature);
    return;
  }
  if (!value.is_object()) return;
  // The signature is taken from the first object in walk order that has one, not just from
  // thoughts. A value the caller already holds is left alone.
  if (!signature) signature = extract_thought_signature(value);
  const std::string* type = find_string(value, "type");
  if (type && (*type == "thought" || *type == "reasoning")) {
    std::string text;
    append_thought_text(value, text);
    if (!text.empty()) out.push_back(std::move(text));
  } else if (type && *type == "thought_summary") {
    if (const Json* content = find_member(value, "content"))
      if (const std::string* t = non_empty_string(*content, "text")) out.push_back(*t);
    return;
  }
  // The walk continues below a thought, which picks up a "thought_summary" in its content that
  // append_thought_text passes over.
  for (std::string_view key : {"content", "parts", "summary"})
    if (const Json* m = find_member(value, key)) collect_thought_texts(*m, out, signature);
  if (const Json* delta = find_member(value, "delta")) collect_thought_texts(*delta, out, signature);
}

// The merge is shallow: {"a":1} with {"b":2} gives both keys, but {"a":{"x":1}} with {"a":{"y":2}}
// gives {"a":{"y":2}}. If either side is not an object, the source replaces the target.
void merge_json_values(Json& target, const Json& source) {
  if (target.is_object() && source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
    return;
  }
  target = source;
}

void apply_function_call_arguments_delta(GeminiFunctionCall& call, std::optional<std::string>& buffer,
                                         const Json& delta) {
  if (delta.is_string()) {
    if (!buffer) buffer.emplace();
    *buffer += delta.get_ref<const std::string&>();
    // The fragment {"a" does not parse and leaves the arguments alone; after :1} the whole parses
    // and sets them. The buffer is kept after a success because a prefix can already be valid
    // JSON, as with 1 followed by 2, which must end as 12.
    if (auto parsed = providers::parse_peer_json(*buffer)) call.arguments = std::move(*parsed);
    return;
  }
  // Dropping the buffered text keeps finish_function_call_arguments from overwriting the merged
  // value with it.
  buffer.reset();
  merge_json_values(call.arguments, delta);
}

void finish_function_call_arguments(GeminiFunctionCall& call, std::optional<std::string>& buffer) {
  auto taken = std::move(buffer);
  // Moving from an optional leaves it engaged, so the reset is needed for the next call to start
  // without a buffer.
  buffer.reset();
  // Text that never became valid JSON is kept as a JSON string; a missing or empty buffer leaves
  // the arguments unchanged.
  if (taken && !taken->empty()) call.arguments = parse_or_keep(*taken);
}

// Fills gaps in the call: its own id, name and signature win, but arguments from the other side
// overwrite equal keys. An empty object there means no arguments and must not replace a non-object
// value already gathered.
void merge_function_call(GeminiFunctionCall& call, const GeminiFunctionCall& other) {
  if (call.id.empty() && !other.id.empty()) call.id = other.id;
  if (call.name.empty() && !other.name.empty()) call.name = other.name;
  if (!call.signature) call.signature = other.signature;
  if (!(other.arguments.is_object() && other.arguments.empty())) merge_json_values(call.arguments, other.arguments);
}

std::vector<std::pair<std::string, std::string>> gemini_revision_headers() {
  return {{"Api-Revision", std::string(gemini_api_revision)}};
}

// Removes only the top-level key; a nested "stream" stays, and a value that is not an object is
// copied unchanged.
Json clone_without_stream_key(const Json& value) {
  Json copy = value;
  if (copy.is_object()) copy.erase("stream");
  return copy;
}

// One log label for each item: {"type":"thought","summary":[]} gives
// "thought(text=false,summary=true,fc=false)".
std::vector<std::string> describe_output_items(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const std::string* type = find_string(item, "type");
    bool obj = item.is_object();
    out.push_back(fmt::format("{}(text={},summary={},fc={})", type ? *type : std::string("unknown"),
                              obj && item.contains("text"), obj && item.contains("summary"),
                              obj && (item.contains("name") || item.contains("function_call"))));
  }
  return out;
}

void log_gemini_cache_metrics(std::string_view request_id, const TokenUsageProjection& usage) {
  std::uint64_t in = usage.input_tokens, out = usage.output_tokens, cached = usage.cached_tokens.value_or(0);
  std::string status;
  if (cached > 0) {
    // 1000 cached of 4000 input tokens give 25.0%. The zero check avoids a division that would
    // print infinity.
    double share = in == 0 ? 0.0 : static_cast<double>(cached) / static_cast<double>(in) * 100.0;
    status = fmt::format("CACHE HIT - {} tokens ({:.1f}%)", cached, share);
  } else if (in > 4000) {
    status = fmt::format("NO CACHE - {} tokens (above threshold)", in);
  } else {
    status = fmt::format("input={} (below threshold)", in);
  }
  log_provider(dev_logger::DevLogLevel::Debug,
               fmt::format("[PROVIDER_CACHE] Gemini: req={} {} | in={} cached={} out={}", short_request_id(request_id),
                           status, in, cached, out));
  dev_logger::dev_log_cache_metrics("gemini", "gemini", in, cached, out);
}

std::string truncate_preview(std::string_view text, std::size_t limit) {
  // The limit does not include the ellipsis, so a cut text has limit + 1 characters.
  if (util::utf8_char_count(text) <= limit) return std::string(text);
  return std::string(util::utf8_char_slice(text, 0, limit)) + "…";
}

std::string json_text_or_null(const std::optional<Json>& value) { return value ? compact_json(*value) : "null"; }

std::string short_request_id(std::string_view request_id) {
  return std::string(util::utf8_prefix_within(request_id, 8));
}

}  // namespace zarvo::providers::gemini
