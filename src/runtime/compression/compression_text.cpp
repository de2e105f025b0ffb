/*
 * Converts history items into provider messages and transcript text, decides where sealed history
 * ends and the live tail begins, builds the model call of a pass and recovers a JSON object from
 * the reply. History is first numbered from 1; the boundary searches compare those positions with
 * the last observed one but return 0-based indices into the numbered list. Both searches end in
 * the same step, which keeps tool calls together with their results. The conversion to a provider
 * message also decides what counts as a conversation message, so a change there moves the seal
 * boundary too. On the reply side, extraction and parsing call each other to unwrap JSON held in a
 * string or a code fence, and the brace scan serves both extraction and the failure report.
 */
#include "runtime/compression/compression_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/agent/providers/model_settings_json.h"
#include "commands/agent/providers/tool_result.h"
#include "json/record.h"
#include "util/text.h"

namespace zarvo::runtime::compression {

namespace {

// These limits are in characters. Head and tail add up to 108000, which must stay below the whole
// limit: otherwise the two slices could overlap and repeat text.
constexpr std::size_t TRANSCRIPT_WHOLE_LIMIT = 120000;
constexpr std::size_t TRANSCRIPT_HEAD = 72000;
constexpr std::size_t TRANSCRIPT_TAIL = 36000;
constexpr std::string_view TRANSCRIPT_MARKER = "\n\n[... middle sealed raw context truncated for observer prompt ...]\n\n";
// The newest conversation messages that find_observation_seal_index keeps out of the sealed part.
constexpr std::size_t LIVE_TAIL_MESSAGES = 8;
constexpr std::string_view FENCE = "```";

// The match is exact and case-sensitive. An unknown role gives nullopt, which drops the item from
// the prompt.
std::optional<MessageRole> parse_role(std::string_view text) {
  if (text == "user") return MessageRole::User;
  if (text == "tool") return MessageRole::Tool;
  if (text == "system") return MessageRole::System;
  if (text == "developer") return MessageRole::Developer;
  if (text == "assistant") return MessageRole::Assistant;
  return std::nullopt;
}

// Only the test ignores whitespace; the text returned is the original, untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || util::trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

std::string joined_part_texts(const ProviderMessage& message) {
  std::string out;
  for (std::size_t i = 0; i < message.parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += content_part_transcript_text(message.parts[i]);
  }
  return out;
}

bool starts_with_fence_json(std::string_view t) { return t.size() > 6 && t.starts_with("```json"); }

// A character of a diagnostic text: quoted, with the escapes a reader of
// logs expects.
std::string quoted_char(std::string_view text, bool last) {
  // Empty text has no first or last character, so it is shown the same way as a NUL byte.
  if (text.empty()) return "'\\0'";
  std::size_t start = 0;
  std::size_t end = text.size();
  if (last) {
    start = util::utf8_byte_offset(text, util::utf8_char_count(text) - 1);
  } else {
    end = util::utf8_byte_offset(text, 1);
  }
  std::string_view c = text.substr(start, end - start);
  std::string out = "'";
  if (c.size() == 1) {
    unsigned char b = static_cast<unsigned char>(c[0]);
    switch (b) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f || b >= 0x80) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += c;
        }
    }
  } else {
    out += c;  // multi-byte characters are printable text here
  }
  out += "'";
  return out;
}

}  // namespace

std::string_view role_label(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::Developer: return "developer";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

// Accepts integers from 0 to 4294967295. A missing member, a fraction, a negative number or
// 4294967296 gives nullopt rather than a clipped value.
std::optional<std::uint32_t> snapshot_context_window(const json::Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto it = snapshot.find("contextWindow");
  if (it == snapshot.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(it->get<std::int64_t>());
  // The sign is tested on the original number, because the cast above has already wrapped a
  // negative one into a huge unsigned value.
  if ((!it->is_number_unsigned() && it->get<std::int64_t>() < 0) || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The result points into history, so history must outlive it and must not be resized or reordered
// while it is in use.
std::vector<NumberedItem> number_history_items(const std::vector<OutputItemRecord>& history) {
  std::vector<NumberedItem> out;
  out.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) out.push_back({static_cast<std::int64_t>(i + 1), &history[i]});
  return out;
}

// Leaves out parts flagged as excluded, plan parts and anything that does not deserialize. A
// dropped part is not an error; the rest of the message still goes out.
std::optional<ContentPart> default_prompt_part(MessageRole /*role*/, const json::Json& element) {
  if (element.is_object()) {
    if (auto it = element.find("providerExclude"); it != element.end() && it->is_boolean() && it->get<bool>()) {
      return std::nullopt;
    }
    if (auto it = element.find("type"); it != element.end() && it->is_string() && it->get<std::string>() == "plan") {
      return std::nullopt;
    }
  }
  auto part = providers::deserialize_content_part(element);
  if (!part) return std::nullopt;
  return std::move(*part);
}

// Gives nullopt for everything that can't be sent: non-messages, missing or unknown roles, content
// that is no array, and messages whose parts were all dropped by the reader.
std::optional<ProviderMessage> output_item_to_provider_message(const OutputItemRecord& item,
                                                               const PromptPartReader& reader) {
  if (item.type != "message" || !item.role) return std::nullopt;
  // A partial answer salvaged from a broken or cancelled turn was never a
  // finished turn: sent back, the model would repeat or continue it.
  if (store::is_interrupted_output_item(item)) return std::nullopt;
  auto role = parse_role(*item.role);
  if (!role || !item.content || !item.content->is_array()) return std::nullopt;
  ProviderMessage message{*role, {}};
  for (const auto& element : *item.content) {
    if (auto part = reader(*role, element)) message.parts.push_back(std::move(*part));
  }
  if (message.parts.empty()) return std::nullopt;
  return message;
}

std::vector<ProviderMessage> history_items_to_provider_messages(const RunRecord& run,
                                                                const std::vector<OutputItemRecord>& items,
                                                                const PromptPartReader& reader) {
  std::vector<ProviderMessage> out;
  for (const auto& item : items) {
    if (auto message = output_item_to_provider_message(item, reader)) out.push_back(std::move(*message));
  }
  // If nothing in the history can be sent, the run's task becomes the user message, so the list
  // returned is never empty.
  if (out.empty()) out.push_back({MessageRole::User, {providers::TextPart{run.task, std::nullopt}}});
  return out;
}

// Uses the full conversion rather than the role alone, so an interrupted answer or a message
// without usable parts does not count as conversation.
bool is_conversation_message_item(const OutputItemRecord& item) {
  auto message = output_item_to_provider_message(item);
  return message && (message->role == MessageRole::User || message->role == MessageRole::Assistant);
}

// Collects ids from the item's own call_id and from tool parts in its content, so that a call and
// its result can be matched whichever of the two places holds the id.
std::set<std::string> output_item_tool_call_ids(const OutputItemRecord& item) {
  std::set<std::string> ids;
  if (auto call = non_blank(item.call_id)) ids.insert(*call);
  if (!item.content || !item.content->is_array()) return ids;
  static constexpr std::string_view TYPES[] = {"toolCall", "tool_call", "toolResult", "tool_result"};
  static constexpr std::string_view MEMBERS[] = {"tool_call_id", "toolCallId", "id"};
  for (const auto& element : *item.content) {
    if (!element.is_object()) continue;
    auto type = element.find("type");
    if (type == element.end() || !type->is_string()) continue;
    const auto& type_text = type->get_ref<const std::string&>();
    if (std::find(std::begin(TYPES), std::end(TYPES), type_text) == std::end(TYPES)) continue;
    for (auto member : MEMBERS) {
      auto it = element.find(std::string(member));
      if (it == element.end()) continue;
      if (it->is_string()) {
        auto id = util::trim_unicode(it->get_ref<const std::string&>());
        if (!id.empty()) ids.insert(std::string(id));
      }
      break;  // the first present member decides, whatever its type
    }
  }
  return ids;
}

// Images and files shrink to placeholders, so their data costs no transcript space or estimated
// tokens. The final branch takes every part type not named above: a new type would be shown as
// redacted reasoning until it gets its own branch.
std::string content_part_transcript_text(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, providers::TextPart>) {
          return p.text;
        } else if constexpr (std::is_same_v<P, providers::ImagePart>) {
          return "[image]";
        } else if constexpr (std::is_same_v<P, providers::FilePart>) {
          return "[file]";
        } else if constexpr (std::is_same_v<P, providers::ToolCallPart>) {
          return fmt::format("tool_call {} {}", p.tool_name, json::dump(p.input));
        } else if constexpr (std::is_same_v<P, providers::ToolResultPart>) {
          return "tool_result " + providers::canonical_json_string(providers::build_tool_result_payload(p));
        } else if constexpr (std::is_same_v<P, providers::ThinkingPart>) {
          return "reasoning: " + p.thinking;
        } else {
          return "reasoning: [redacted]";
        }
      },
      part);
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  auto chars = util::utf8_char_count(text);
  // Rounds up at four characters per token: 9 characters give (9 + 3) / 4 = 3. Empty text still
  // counts as 1.
  return std::max<std::uint64_t>(1, (chars + 3) / 4);
}

// The role label is part of the estimate: a user message "hi" is measured as "user: hi", 8
// characters or 2 tokens. Each message is rounded up separately, so the total can exceed an
// estimate of the joined text.
std::uint64_t estimate_message_tokens(const std::vector<ProviderMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    total += estimate_text_tokens(fmt::format("{}: {}", role_label(message.role), joined_part_texts(message)));
  }
  return total;
}

// Builds a header line with position and role, then the body. A tool item at position 3 might
// start with "3 tool search result call_id=c1:". An item without any body gives nullopt, so no
// bare header reaches the transcript.
std::optional<std::string> render_transcript_item(const NumberedItem& numbered) {
  const auto& item = *numbered.item;
  std::string role = item.role.value_or("unknown");
  auto call_id = non_blank(item.call_id);
  auto name = non_blank(item.name);
  std::string header;
  if (role == "tool" && name) {
    header = call_id ? fmt::format("{} tool {} result call_id={}", numbered.position, *name, *call_id)
                     : fmt::format("{} tool {} result", numbered.position, *name);
  } else if (call_id) {
    header = name ? fmt::format("{} {} {} call_id={}", numbered.position, role, *name, *call_id)
                  : fmt::format("{} {} call_id={}", numbered.position, role, *call_id);
  } else {
    header = fmt::format("{} {}", numbered.position, role);
  }
  std::string block = header + ":";
  bool has_body = false;
  if (item.arguments_text) {
    auto arguments = util::trim_unicode(*item.arguments_text);
    if (!arguments.empty()) {
      block += "\narguments:\n";
      block += arguments;
      has_body = true;
    }
  }
  bool has_output = false;
  if (item.output_text) {
    auto output = util::trim_unicode(*item.output_text);
    if (!output.empty()) {
      block += "\noutput:\n";
      block += output;
      has_body = has_output = true;
    }
  }
  // Content parts are used only when there is no output text; arguments alone don't suppress them.
  // The conversion skips interrupted answers, so their content stays out of the transcript as
  // well.
  if (!has_output) {
    if (auto message = output_item_to_provider_message(item)) {
      auto text = trimmed(joined_part_texts(*message));
      if (!text.empty()) {
        block += '\n';
        block += text;
        has_body = true;
      }
    }
  }
  if (!has_body) return std::nullopt;
  return block;
}

std::string build_observer_transcript(const std::vector<NumberedItem>& items) {
  std::string text;
  for (const auto& item : items) {
    auto block = render_transcript_item(item);
    if (!block) continue;
    if (!text.empty()) text += "\n\n";
    text += *block;
  }
  auto chars = util::utf8_char_count(text);
  if (chars <= TRANSCRIPT_WHOLE_LIMIT) return text;
  // For 150000 characters this keeps the first 72000 and those from 114000 on, replacing the 42000
  // between them with the marker. Slicing by character keeps multi-byte characters whole.
  std::string out(util::utf8_char_slice(text, 0, TRANSCRIPT_HEAD));
  out += TRANSCRIPT_MARKER;
  out += util::utf8_char_slice(text, chars - TRANSCRIPT_TAIL, chars);
  return out;
}

// Equal inputs give equal keys, and the order of parts matters. Version "v1", scope thread "t1"
// and parts 3 and 9 give "v1:thread:t1:3:9".
std::string compression_idempotency_key(std::string_view prompt_version, std::string_view scope_kind,
                                        std::string_view scope_ref, const std::vector<std::string>& parts) {
  return fmt::format("{}:{}:{}:{}", prompt_version, scope_kind, scope_ref, fmt::join(parts, ":"));
}

namespace {

// Moves `start` back to the earliest item naming a tool call that an item
// from `start` on also names: the provider would refuse a result without its
// call.
std::size_t keep_tool_calls_with_results(const std::vector<NumberedItem>& numbered, std::size_t start) {
  const std::size_t n = numbered.size();
  // At 0 there is nothing earlier to pull in, and at n there is no tail whose results could need a
  // call.
  if (start == 0 || start >= n) return start;
  std::set<std::string> tail_ids;
  for (std::size_t j = start; j < n; ++j) tail_ids.merge(output_item_tool_call_ids(*numbered[j].item));
  if (tail_ids.empty()) return start;
  // Searching from the front finds the earliest match. If index 2 holds the call, index 5 its
  // result and start is 4, the result is 2, and index 3 comes along to keep the tail contiguous.
  for (std::size_t j = 0; j < start; ++j) {
    for (const auto& id : output_item_tool_call_ids(*numbered[j].item)) {
      if (tail_ids.contains(id)) return j;
    }
  }
  return start;
}

}  // namespace

// Expects ascending positions. No observed position counts as 0, which lies before the first item,
// so the tail is the whole history; with everything observed the result is the list's size.
std::size_t find_live_tail_start_index(const std::vector<NumberedItem>& numbered,
                                       std::optional<std::int64_t> last_observed) {
  const std::int64_t observed = last_observed.value_or(0);
  std::size_t i = 0;
  while (i < numbered.size() && numbered[i].position <= observed) ++i;
  return keep_tool_calls_with_results(numbered, i);
}

// Returns the index of the first item to leave unsealed. With 12 unobserved plain messages and
// nothing observed before, the result is 4: indices 0 to 3 can be sealed and the newest 8 stay.
std::size_t find_observation_seal_index(const std::vector<NumberedItem>& numbered,
                                        std::optional<std::int64_t> last_observed) {
  const std::size_t n = numbered.size();
  const std::int64_t observed = last_observed.value_or(0);
  std::size_t i = 0;
  while (i < n && numbered[i].position <= observed) ++i;
  if (i == n) return n;
  std::vector<std::size_t> messages;
  for (std::size_t j = i; j < n; ++j) {
    if (is_conversation_message_item(*numbered[j].item)) messages.push_back(j);
  }
  // With eight messages or fewer the boundary stays at the first unobserved item, so there is
  // nothing new to seal. Tool items between messages don't use up the eight.
  std::size_t b = messages.size() <= LIVE_TAIL_MESSAGES ? i : messages[messages.size() - LIVE_TAIL_MESSAGES];
  // Moving back for a tool call can put the boundary before the first unobserved item; that too
  // means nothing new to seal.
  return keep_tool_calls_with_results(numbered, b);
}

// Takes model, key and settings from the run's snapshot, then forces the options a pass depends
// on. Missing or mistyped snapshot members are skipped without an error and leave the defaults in
// place.
CompressionProviderCall build_compression_provider_call(const json::Json& snapshot, std::string_view call_key,
                                                        const std::vector<ProviderMessage>& messages,
                                                        std::uint32_t output_token_limit,
                                                        const json::Json& response_format) {
  CompressionProviderCall call;
  call.call_key = std::string(call_key);
  call.output_token_limit = output_token_limit;
  call.context_window = snapshot_context_window(snapshot);
  auto& config = call.config;
  config.conversation_id = fmt::format("internal:{}", call_key);
  config.request_id = *config.conversation_id;
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("model"); it != snapshot.end() && it->is_string()) config.model = it->get<std::string>();
    if (auto it = snapshot.find("apiKey"); it != snapshot.end() && it->is_string()) {
      config.api_key = it->get<std::string>();
    }
  }
  std::vector<std::string> system_texts;
  for (const auto& message : messages) {
    // System and developer messages are gathered into the one system prompt, in their original
    // order, instead of staying in the message list. Only their text parts are kept.
    if (message.role == MessageRole::System || message.role == MessageRole::Developer) {
      std::vector<std::string> texts;
      for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<providers::TextPart>(&part)) {
          auto t = trimmed(text->text);
          if (!t.empty()) texts.push_back(std::move(t));
        }
      }
      if (!texts.empty()) system_texts.push_back(fmt::format("{}", fmt::join(texts, "\n\n")));
      continue;
    }
    providers::ChatRole role = message.role == MessageRole::User        ? providers::ChatRole::User
                               : message.role == MessageRole::Assistant ? providers::ChatRole::Assistant
                                                                        : providers::ChatRole::Tool;
    config.messages.push_back({role, message.parts});
  }
  if (!system_texts.empty()) config.system_prompt = fmt::format("{}", fmt::join(system_texts, "\n\n"));

  providers::ModelSettings settings;
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("settings"); it != snapshot.end() && it->is_object()) {
      // Settings that can't be read are ignored as a whole; the call then runs on defaults plus
      // the overrides below.
      if (auto read = json::read<providers::ModelSettings>(*it)) settings = std::move(*read);
    }
  }
  // These overrides must come after the snapshot's settings are read, or the run's own values
  // would replace them. They hold the pass to a single step without web search, at temperature 0
  // and with the requested reply format.
  settings.max_output_tokens = output_token_limit;
  settings.temperature = 0.0F;
  settings.top_p.reset();
  settings.top_k.reset();
  settings.presence_penalty.reset();
  settings.frequency_penalty.reset();
  settings.stop_sequences.reset();
  settings.max_step_count = 1;
  settings.web_search_enabled = false;
  settings.web_search_mode.reset();
  settings.web_search_context_size.reset();
  settings.web_search_user_location.reset();
  settings.web_search_domain_filtering.reset();
  settings.web_search_max_results.reset();
  settings.web_search_search_prompt.reset();
  settings.parallel_tool_calls = false;
  settings.reasoning = json::Json{{"enabled", false}, {"effort", "none"}};
  settings.response_format = response_format;
  config.options = std::move(settings);
  config.stream = false;
  return call;
}

// Finds the first opening brace and its matching close without checking that the text between is
// valid JSON. The end byte is exclusive: for ok {"a":"}"} x the bounds are 3 and 12, because the
// brace inside the string is ignored.
JsonObjectScan scan_json_object_bounds(std::string_view text) {
  auto start = text.find('{');
  if (start == std::string_view::npos) return ScanNotFound{};
  std::size_t depth = 1;
  bool in_string = false;
  bool escaped = false;
  // Byte-wise is exact here: every character that matters is ASCII, and the
  // bytes of a multi-byte character are never ASCII.
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return ScanComplete{start, i + 1};
      --depth;
    }
  }
  // The state at the end shows how the text was cut off: {"a": {"b stops at depth 2 inside a
  // string.
  return ScanIncomplete{start, depth, in_string, escaped};
}

std::string json_object_scan_text(const JsonObjectScan& scan) {
  if (const auto* c = std::get_if<ScanComplete>(&scan)) {
    return fmt::format("start_byte={}, end_byte={}, depth=0, in_string=false, escaped=false", c->start_byte,
                       c->end_byte);
  }
  if (const auto* i = std::get_if<ScanIncomplete>(&scan)) {
    return fmt::format("start_byte={}, end_byte=none, depth_at_eof={}, in_string_at_eof={}, escaped_at_eof={}",
                       i->start_byte, i->depth_at_eof, i->in_string_at_eof, i->escaped_at_eof);
  }
  return "not_found";
}

// Accepts an object, or a string that itself holds an object or a fenced block. Other JSON values
// are reported by kind, so the error tells a wrong shape from broken syntax.
std::expected<json::Json, std::string> parse_json_object_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(fmt::format("failed to parse JSON object: {}", parsed.error()));
  const auto& value = *parsed;
  if (value.is_object()) return std::move(*parsed);
  if (value.is_string()) {
    auto inner = util::trim_unicode(value.get_ref<const std::string&>());
    if (inner.starts_with("{") || starts_with_fence_json(inner) || inner.starts_with(FENCE)) {
      // This calls back into extract_json_object. The recursion ends because the decoded string is
      // shorter than the quoted text it came from.
      return extract_json_object(inner);
    }
  }
  std::string_view kind = value.is_null()      ? "null"
                          : value.is_boolean() ? "boolean"
                          : value.is_number()  ? "number"
                          : value.is_string()  ? "string"
                                               : "array";
  return std::unexpected(fmt::format("parsed JSON was {}, expected object", kind));
}

// Tries the whole text first, then the inside of a code fence, then the first balanced braces. The
// strict forms come first, so surrounding prose is cut away only when they fail.
std::expected<json::Json, std::string> extract_json_object(std::string_view text) {
  auto t = util::trim_unicode(text);
  if (auto direct = parse_json_object_text(t)) return direct;
  std::optional<std::string_view> inner;
  if (starts_with_fence_json(t)) {
    // Seven bytes are the three backticks and "json". A fence with another label keeps that label
    // in the inner text, where parsing fails and the brace scan takes over.
    inner = t.substr(7);
  } else if (t.starts_with(FENCE)) {
    inner = t.substr(3);
  }
  if (inner && inner->size() >= 3 && inner->ends_with(FENCE)) {
    if (auto fenced = parse_json_object_text(util::trim_unicode(inner->substr(0, inner->size() - 3)))) return fenced;
  }
  auto scan = scan_json_object_bounds(t);
  if (const auto* c = std::get_if<ScanComplete>(&scan)) {
    // Only the first balanced pair is tried, and its parse error is the one returned.
    return parse_json_object_text(t.substr(c->start_byte, c->end_byte - c->start_byte));
  }
  if (std::holds_alternative<ScanIncomplete>(scan)) {
    return std::unexpected(
        fmt::format("model response contained incomplete JSON object ({})", json_object_scan_text(scan)));
  }
  return std::unexpected(std::string("model response did not contain a JSON object"));
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(util::utf8_char_slice(text, 0, count));
}

// Adds the measured shape of the reply to the error. Counts and byte offsets refer to the trimmed
// reply, while head and tail come from a copy with its whitespace collapsed, so the offsets don't
// apply to those excerpts.
std::string describe_json_extraction_failure(std::string_view error, std::string_view reply) {
  auto t = util::trim_unicode(reply);
  auto chars = util::utf8_char_count(t);
  auto common = fmt::format("chars={}, bytes={}, first_char={}, last_char={}", chars, t.size(), quoted_char(t, false),
                            quoted_char(t, true));
  std::string diagnostics;
  auto scan = scan_json_object_bounds(t);
  if (const auto* c = std::get_if<ScanComplete>(&scan)) {
    // A complete object here means only that the braces balanced; its content may still have
    // failed to parse.
    diagnostics = fmt::format("{}, complete_json_object=true, object_start_byte={}, object_end_byte={}", common,
                              c->start_byte, c->end_byte);
  } else if (const auto* i = std::get_if<ScanIncomplete>(&scan)) {
    diagnostics = fmt::format(
        "{}, complete_json_object=false, object_start_byte={}, depth_at_eof={}, in_string_at_eof={}, "
        "escaped_at_eof={}",
        common, i->start_byte, i->depth_at_eof, i->in_string_at_eof, i->escaped_at_eof);
  } else {
    diagnostics = common + ", complete_json_object=false, object_start_byte=none";
  }
  auto words = util::split_unicode_whitespace(reply);
  std::string normalised = fmt::format("{}", fmt::join(words, " "));
  std::string head = "[empty response]";
  std::string tail = "[empty response]";
  if (!normalised.empty()) {
    auto n = util::utf8_char_count(normalised);
    // The dots count towards the limits: 277 + 3 = 280 and 177 + 3 = 180. At 300 characters the
    // head is the first 277 and the tail starts at offset 123; a reply of up to 180 characters
    // appears whole in both.
    head = n > 280 ? first_chars(normalised, 277) + "..." : normalised;
    tail = n > 180 ? "..." + std::string(util::utf8_char_slice(normalised, n - 177, n)) : normalised;
  }
  return fmt::format("{}; diagnostics: {}; response head: {}; response tail: {}", error, diagnostics, head, tail);
}

}  // namespace zarvo::runtime::compression
