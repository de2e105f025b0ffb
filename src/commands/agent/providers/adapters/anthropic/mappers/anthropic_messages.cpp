/*
 * Turns the provider-neutral chat history into the message array of an Anthropic request, and tool
 * definitions into its tool format. Messages are walked in order: tool results are collected in a
 * pending list and sent as one user message before the next turn, and the other roles are
 * converted directly. Assistant turns are regrouped into a fixed block order. Once the list is
 * built it is normalized, then given its cache breakpoint, and finally copied into a Json array;
 * those steps depend on that order.
 */
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_messages.h"

#include <fmt/format.h>

#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_blocks.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_cache_breakpoint.h"
#include "commands/agent/providers/adapters/anthropic/mappers/anthropic_tool_pairing.h"
#include "commands/agent/providers/provider_log.h"
#include "commands/agent/providers/tool_schema.h"

namespace zarvo::providers::anthropic {

using json::Json;
using dev_logger::DevLogLevel;

namespace {

Json user_message(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

std::string developer_text(const ChatMessage& message) {
  return "<runtime_context>\n" + joined_text_parts(message.content) + "\n</runtime_context>";
}

// Emits the assistant turn (and the results it carried, as the user turn
// after it). An empty turn is only sent when it closes the conversation.
void convert_assistant(const ChatMessage& message, std::size_t index, std::size_t count, MessageList& out) {
  // These point into message.content, which outlives the function's work, so the texts are not
  // copied before they are joined.
  std::vector<const std::string*> texts;
  Json tool_uses = Json::array(), embedded = Json::array();
  const ThinkingPart* thinking = nullptr;
  const RedactedThinkingPart* redacted = nullptr;
  for (const auto& part : message.content) {
    if (const auto* text = std::get_if<TextPart>(&part)) texts.push_back(&text->text);
    else if (const auto* call = std::get_if<ToolCallPart>(&part)) tool_uses.push_back(tool_use_block(*call));
    else if (auto result = tool_result_part_to_anthropic_block(part)) embedded.push_back(std::move(*result));
    else if (const auto* t = std::get_if<ThinkingPart>(&part)) thinking = t;
    else if (const auto* r = std::get_if<RedactedThinkingPart>(&part)) redacted = r;
  }
  // Blocks leave in a fixed order, whatever order the parts had: thinking, redacted thinking, one
  // text block, then the tool calls. The API expects thinking to lead an assistant turn that uses
  // it.
  Json content = Json::array();
  if (thinking) {
    log_provider(DevLogLevel::Debug,
                 fmt::format("[Anthropic Mapper] Including thinking block ({} chars)", thinking->thinking.size()));
    content.push_back(thinking_block(thinking->thinking, thinking->signature));
  }
  if (redacted) {
    log_provider(DevLogLevel::Debug, "[Anthropic Mapper] Including redacted_thinking block");
    content.push_back(redacted_thinking_block(redacted->data));
  }
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Separate texts become one block with a blank line between them: "a" and "b" give "a\n\nb".
      if (i) joined += "\n\n";
      joined += *texts[i];
    }
    content.push_back(Json{{"type", "text"}, {"text", std::move(joined)}});
  }
  for (auto& block : tool_uses) content.push_back(std::move(block));

  // The index refers to the source list, not to the output. With three messages, an empty turn at
  // index 2 is kept and one at index 1 is skipped, even if only tool results follow it.
  if (content.empty() && index + 1 != count) {
    log_provider(DevLogLevel::Warn, fmt::format("[Anthropic Mapper] Skipping empty assistant message at index {} (not final)", index));
    return;
  }
  out.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
  // Results are sent in a user message, as the API does not take them in an assistant turn, and
  // directly after the turn that holds their calls.
  if (!embedded.empty()) {
    log_provider(DevLogLevel::Debug,
                 fmt::format("[Anthropic Mapper] Emitting {} embedded tool_result(s) as user message", embedded.size()));
    out.push_back(user_message(std::move(embedded)));
  }
}

}  // namespace

Json map_messages_to_anthropic(const std::vector<ChatMessage>& messages) {
  MessageList out;
  Json pending = Json::array();  // results of tool turns, sent with the next turn
  auto flush_pending = [&] {
    if (pending.empty()) return;
    out.push_back(user_message(std::move(pending)));
    // The list was moved from, so it is made an empty array again before more results are added.
    pending = Json::array();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (message.role == ChatRole::Tool) {
      for (const auto& part : message.content)
        if (auto block = tool_result_part_to_anthropic_block(part)) pending.push_back(std::move(*block));
      // Skipping the flush lets consecutive tool messages gather: two tool messages followed by a
      // user message give one user message with both results, then the user's own.
      continue;
    }
    // The flush comes before the current message is converted, so the results stay next to the
    // assistant turn they answer.
    flush_pending();
    switch (message.role) {
      // System text gets no entry here, since the API takes it outside the message list.
      case ChatRole::System: break;
      case ChatRole::RuntimeContext:
        out.push_back(user_message(Json::array({Json{{"type", "text"}, {"text", developer_text(message)}}})));
        break;
      case ChatRole::User: {
        Json content = Json::array();
        for (const auto& part : message.content)
          if (auto block = user_part_to_anthropic_block(part)) content.push_back(std::move(*block));
        out.push_back(user_message(std::move(content)));
        break;
      }
      case ChatRole::Assistant: convert_assistant(message, i, messages.size(), out); break;
      // Tool messages were dealt with before the switch; the case only completes the list of
      // roles.
      case ChatRole::Tool: break;
    }
  }
  // A history that ends in tool results has no later turn to trigger the flush, so without this
  // call they would be lost.
  flush_pending();
  // The breakpoint is chosen by index from the normalized list, and nothing reorders the list
  // afterwards. Placing it earlier could leave the mark on a block that normalization then moves.
  normalize_anthropic_messages(out);
  place_message_cache_breakpoint(out);
  Json array = Json::array();
  for (auto& message : out) array.push_back(std::move(message));
  return array;
}

Json map_tools_to_anthropic(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    // The schema is a copy, so sanitizing it does not alter the caller's tool definitions.
    Json schema = tool.function.parameters;
    sanitize_tool_schema(schema, false);
    out.push_back(Json{{"name", tool.function.name},
                       {"description", tool.function.description},
                       {"input_schema", std::move(schema)}});
  }
  return out;
}

}  // namespace zarvo::providers::anthropic
