/*
 * Translates a conversation into chat messages in one forward pass and then repairs the result.
 * During the pass a ToolCallTracker knows which call ids still wait for a result, and reasoning
 * details found on an assistant text part are held until an assistant message can carry them.
 * Afterwards calls still waiting get an error result, the cache breakpoint is placed, and some
 * model families get an assistant message between a tool result and a user message. The tracker
 * stores indexes into the output, so nothing may be inserted ahead of them before the waiting
 * calls are handled.
 */
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_messages.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_cache_breakpoint.h"
#include "commands/agent/providers/adapters/openrouter/mappers/openrouter_quirks.h"
#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_result.h"
#include "util/text.h"

namespace zarvo::providers::openrouter {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }
std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// An id sits in pending from its call until its result and in answered from then on, not in both
// at once. Answered ids are kept for the whole conversion, because they are how a repeated call or
// result is recognised.
struct ToolCallTracker {
  struct Pending {
    // The output index of the assistant message that holds the call; empty until that message has
    // been built.
    std::optional<std::size_t> position;
    std::string tool_name;
  };
  std::map<std::string, Pending> pending;
  std::set<std::string> answered;

  // False means the id was not waiting, and then answered is left alone; the caller decides
  // whether that is a repeat or an unknown call.
  bool resolve(const std::string& id) {
    if (pending.erase(id) == 0) return false;
    answered.insert(id);
    return true;
  }
  void mark_answered(const std::string& id) {
    pending.erase(id);
    answered.insert(id);
  }
};

std::string first_text(const ChatMessage& m) {
  for (const auto& part : m.content)
    if (const auto* t = std::get_if<TextPart>(&part)) return t->text;
  return "";
}

std::string_view part_kind(const ContentPart& part) {
  // The names are picked by variant index, so they must stay in the order of the alternatives of
  // ContentPart and cover each of them.
  static constexpr std::string_view names[] = {"text", "image", "file", "tool_call", "tool_result", "thinking",
                                               "redacted_thinking"};
  return names[part.index()];
}

std::string_view role_name(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::RuntimeContext: return "user";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
  }
  return "user";
}

std::string tool_content(const ToolResultPart& part) { return canonical_json_string(build_tool_result_payload(part)); }

Json tool_message(const std::string& id, std::string content) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

// Content is a plain string where possible and a block array otherwise. Text plus an image gives
// two blocks; text plus a part that is neither text nor image leaves one text block, which
// collapses to its string. With no usable part the content is an empty string.
Json user_content(const ChatMessage& m) {
  if (m.content.size() == 1)
    if (const auto* t = std::get_if<TextPart>(&m.content[0])) return t->text;
  Json blocks = Json::array();
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) blocks.push_back(Json{{"type", "text"}, {"text", t->text}});
    else if (const auto* i = std::get_if<ImagePart>(&part))
      blocks.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", i->image_url}}}});
  }
  if (blocks.empty()) return "";
  if (blocks.size() == 1 && blocks[0]["type"] == "text") return blocks[0]["text"];
  return blocks;
}

void append_paragraph(std::string& buffer, std::string_view text) {
  if (!buffer.empty()) buffer += "\n\n";
  buffer += text;
}

// One assistant message as chat messages; may take the previous message of
// `output` back when it holds this turn's text.
std::vector<Json> map_assistant_turn(const ChatMessage& message, bool omit_empty_content, ToolCallTracker& tracker,
                                     std::optional<Json>& pending_details, Json& output) {
  // Text is split at the first tool call: what precedes it travels in the same message as the
  // calls, and what follows becomes a message of its own.
  std::string before, after;
  bool after_call = false;
  Json entries = Json::array();
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> inline_results;
  for (const auto& part : message.content) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      // The signature holds the marker followed by JSON. If that JSON does not parse, details held
      // from an earlier part stay in place. The part's own text is still used below when it is not
      // blank.
      if (t->thought_signature && t->thought_signature->starts_with(reasoning_details_marker)) {
        if (auto parsed = json::parse(std::string_view(*t->thought_signature).substr(reasoning_details_marker.size())))
          pending_details = std::move(*parsed);
      }
      if (!blank(t->text)) append_paragraph(after_call ? after : before, t->text);
    } else if (const auto* c = std::get_if<ToolCallPart>(&part)) {
      const std::string& id = c->tool_call_id;
      // An id may appear as a call just once in the output. The skipped call still counts as the
      // split point, so text behind it is treated as text after a call.
      if (tracker.pending.contains(id) || tracker.answered.contains(id)) {
        log_provider(DevLogLevel::Warn, fmt::format("[OpenRouter Mapper] Skipping duplicate tool_call '{}'", id));
        after_call = true;
        continue;
      }
      entries.push_back(Json{{"id", id},
                             {"type", "function"},
                             {"function", Json{{"name", c->tool_name}, {"arguments", canonical_json_string(c->input)}}}});
      tracker.pending[id] = {std::nullopt, c->tool_name};
      ids.push_back(id);
      after_call = true;
    } else if (const auto* r = std::get_if<ToolResultPart>(&part)) {
      inline_results.emplace_back(r->tool_call_id, tool_content(*r));
    }
  }
  std::vector<bool> inline_known;
  // Results are matched only after all parts were read, so a result listed ahead of its call in
  // the same message is still known. Each outcome is stored by position because resolving an id a
  // second time would give a different answer.
  for (const auto& [id, content] : inline_results) {
    bool known = tracker.resolve(id);
    if (!known) {
      log_provider(DevLogLevel::Warn, fmt::format("[OpenRouter Mapper] Inline tool result '{}' references unknown tool_call.", id));
      tracker.mark_answered(id);
    }
    inline_known.push_back(known);
  }
  // When this message has calls but no text before them, and the output ends in an assistant
  // message with text and no calls, that text is taken back and sent behind the calls and their
  // inline results. It is joined to text already waiting there with a blank line.
  if (!entries.empty() && blank(before) && output.is_array() && !output.empty()) {
    const Json& last = output.back();
    const std::string* role = find_string(last, "role");
    const std::string* content = find_string(last, "content");
    const Json* calls = find_member(last, "tool_calls");
    if (role && *role == "assistant" && content && !blank(*content) &&
        (!calls || !calls->is_array() || calls->empty())) {
      // The text is copied first because content points into the element that the next line
      // erases.
      std::string taken = *content;
      output.erase(output.end() - 1);
      append_paragraph(after, taken);
    }
  }
  std::vector<Json> turn;
  std::optional<Json> main;
  if (!entries.empty()) {
    // Some model families need the content key left out when there is no text; the others get an
    // explicit null.
    if (omit_empty_content && blank(before)) main = Json{{"role", "assistant"}, {"tool_calls", std::move(entries)}};
    else
      main = Json{{"role", "assistant"},
                  {"content", blank(before) ? Json() : Json(trimmed(before))},
                  {"tool_calls", std::move(entries)}};
  } else if (!blank(before)) {
    main = Json{{"role", "assistant"}, {"content", trimmed(before)}};
  }
  if (main) {
    // The details go to the first message built here with calls or leading text, and are then
    // cleared so they are sent once. A turn that has only text behind a skipped duplicate call
    // leaves them for a later assistant message.
    if (pending_details) {
      (*main)["reasoning_details"] = std::move(*pending_details);
      pending_details.reset();
    }
    turn.push_back(std::move(*main));
    // The caller appends this turn to the end of the output, and the message with the calls comes
    // first, so its index will be the current size: with four messages already there it is 4.
    // Calls answered inline have left pending and need no position.
    for (const auto& id : ids)
      if (auto it = tracker.pending.find(id); it != tracker.pending.end()) it->second.position = output.size();
  } else if (!blank(after)) {
    turn.push_back(Json{{"role", "assistant"}, {"content", trimmed(after)}});
  }
  for (std::size_t i = 0; i < inline_results.size(); ++i) {
    const auto& [id, content] = inline_results[i];
    turn.push_back(inline_known[i] ? tool_message(id, content) : orphan_tool_result_message(id, content));
  }
  // This text comes after the inline results so that the tool messages directly follow the message
  // with their calls.
  if (main && !blank(after)) turn.push_back(Json{{"role", "assistant"}, {"content", trimmed(after)}});
  return turn;
}

// Lists roles, call ids and whether content and calls are present, but none of the message text.
std::string summarize_chat_messages(const Json& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string* role = find_string(m, "role");
    std::string r = role ? *role : "?";
    if (i) out += "\n";
    if (const std::string* id = find_string(m, "tool_call_id")) {
      out += fmt::format("  [{}] role={}, tool_call_id={}", i, r, *id);
    } else {
      const Json* content = find_member(m, "content");
      const Json* calls = find_member(m, "tool_calls");
      out += fmt::format("  [{}] role={}, content={}, tool_calls={}", i, r, content && !content->is_null(),
                         calls && calls->is_array() && !calls->empty());
    }
  }
  return out;
}

}  // namespace

Json orphan_tool_result_message(std::string_view call_id, std::string_view content) {
  return Json{{"role", "user"},
              {"content", fmt::format("Result of tool call '{}' (its call is no longer in the conversation): {}",
                                      call_id, content)}};
}

Json map_messages_to_openrouter(const std::vector<ChatMessage>& messages, std::string_view model_id) {
  auto quirks = openrouter_model_quirks(model_id);
  log_provider(DevLogLevel::Debug,
               fmt::format("[OpenRouter Mapper] Preparing {} message(s) for {}", messages.size(), model_id));
  ToolCallTracker tracker;
  // Lives across messages, so details read in one assistant message can be attached to a later
  // one.
  std::optional<Json> pending_details;
  Json output = Json::array();
  // Asked once up front; the list of part kinds and the final summary are built only when it is
  // true.
  bool logging = provider_log_enabled();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (logging) {
      std::string kinds;
      for (std::size_t k = 0; k < m.content.size(); ++k) kinds += (k ? ", " : "") + std::string(part_kind(m.content[k]));
      log_provider(DevLogLevel::Debug, fmt::format("[OpenRouter Mapper] Processing message {}: role={}, parts={}", i,
                                                   role_name(m.role), kinds));
    }
    switch (m.role) {
      case ChatRole::System: output.push_back(Json{{"role", "system"}, {"content", first_text(m)}}); break;
      case ChatRole::RuntimeContext:
        output.push_back(
            Json{{"role", "user"}, {"content", "<runtime_context>\n" + first_text(m) + "\n</runtime_context>"}});
        break;
      case ChatRole::User: output.push_back(Json{{"role", "user"}, {"content", user_content(m)}}); break;
      case ChatRole::Assistant:
        for (auto& msg : map_assistant_turn(m, quirks.omit_empty_tool_call_content, tracker, pending_details, output))
          output.push_back(std::move(msg));
        break;
      case ChatRole::Tool:
        for (const auto& part : m.content) {
          const auto* r = std::get_if<ToolResultPart>(&part);
          if (!r) continue;
          const std::string& id = r->tool_call_id;
          // A waiting call gets its tool message, a settled one has its repeat dropped, and an
          // unknown id is sent as user text.
          if (tracker.pending.contains(id)) {
            tracker.resolve(id);
            output.push_back(tool_message(id, tool_content(*r)));
          } else if (tracker.answered.contains(id)) {
            log_provider(DevLogLevel::Warn, fmt::format("[OpenRouter Mapper] Skipping duplicate tool result for '{}'", id));
          } else {
            log_provider(DevLogLevel::Warn,
                         fmt::format("[OpenRouter Mapper] Tool result '{}' references unknown tool_call. This may "
                                     "indicate malformed message history.",
                                     id));
            // Settling the unknown id makes a second copy of this result count as a repeat, and
            // map_assistant_turn will skip a later call that uses the same id.
            tracker.mark_answered(id);
            // A tool message without its call is refused on this and every
            // later turn; the result still reaches the model as user text.
            output.push_back(orphan_tool_result_message(id, tool_content(*r)));
          }
        }
        break;
    }
  }
  if (!tracker.pending.empty()) {
    log_provider(DevLogLevel::Warn, fmt::format("[OpenRouter Mapper] Found {} orphaned tool_call(s) without results",
                                                tracker.pending.size()));
    struct Orphan {
      std::string id;
      std::size_t position;
      std::string name;
    };
    std::vector<Orphan> orphans;
    std::size_t length = output.size();
    // One past the call's message puts the error directly behind it; a call without a recorded
    // position gets its error at the end.
    for (const auto& [id, p] : tracker.pending) orphans.push_back({id, p.position ? *p.position + 1 : length, p.tool_name});
    // Inserting from the back keeps the smaller positions valid: for calls in messages 2 and 5 the
    // errors go in at 6 and then at 3. At equal positions each insert lands ahead of the one
    // before, so ids a and b end up as b, a.
    std::stable_sort(orphans.begin(), orphans.end(), [](const Orphan& a, const Orphan& b) {
      if (a.position != b.position) return a.position > b.position;
      return a.id < b.id;
    });
    for (const auto& o : orphans) {
      log_provider(DevLogLevel::Debug, fmt::format("[OpenRouter Mapper] Injecting synthetic error for orphaned tool_call "
                                                   "'{}' at index {}",
                                                   o.id, o.position));
      output.insert(output.begin() + static_cast<std::ptrdiff_t>(o.position),
                    tool_message(o.id, fmt::format("Error: Tool execution for '{}' was interrupted or did not complete.",
                                                   o.name)));
    }
  }
  // This runs once the error results are in, so the indexes it picks match the array it edits.
  // Model ids it accepts have the acknowledgment quirk switched off, so this step and the next do
  // not both change one conversation.
  place_message_cache_breakpoint(output, model_id);
  if (quirks.insert_tool_ack_before_user) {
    // Positions are collected first and used in reverse, so an insert does not shift those still
    // to come. For the roles assistant, tool, user the position is 2, and "Done." lands between
    // the tool and the user message. A result sent as user text right after a tool message counts
    // as a user message here as well.
    std::vector<std::size_t> positions;
    for (std::size_t p = 1; p < output.size(); ++p)
      if (output[p - 1].value("role", "") == "tool" && output[p].value("role", "") == "user") positions.push_back(p);
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      log_provider(DevLogLevel::Debug,
                   fmt::format("[OpenRouter Mapper] Injecting assistant acknowledgment at position {} (tool->user fix)", *it));
      output.insert(output.begin() + static_cast<std::ptrdiff_t>(*it), Json{{"role", "assistant"}, {"content", "Done."}});
    }
  }
  if (logging)
    log_provider(DevLogLevel::Debug, fmt::format("[OpenRouter Mapper] Final message array ({} messages):\n{}",
                                                 output.size(), summarize_chat_messages(output)));
  return output;
}

}  // namespace zarvo::providers::openrouter
