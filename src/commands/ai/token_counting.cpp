/*
 * Counts a conversation's tokens locally. The JSON messages are first read into typed records,
 * then each text segment is prefixed with its role and counted by the encoding that the model name
 * selects. The first failure at any stage ends the count with its error text, so no partial total
 * is returned.
 */
#include "commands/ai/token_counting.h"

#include <array>
#include <exception>
#include <utility>

#include "framework/async_runtime.h"

namespace zarvo::commands::ai {

EncodingName encoding_for_model(std::string_view model) {
  struct Rule {
    std::string_view prefix;
    EncodingName encoding;
  };
  // "gpt-4o" must be tried before "gpt-4".
  static constexpr std::array<Rule, 11> RULES{{
      {"gpt-5", EncodingName::O200kBase},
      {"o1", EncodingName::O200kBase},
      {"o3", EncodingName::O200kBase},
      {"o4", EncodingName::O200kBase},
      {"gpt-4o", EncodingName::O200kBase},
      {"gpt-4", EncodingName::Cl100kBase},
      {"chatgpt", EncodingName::Cl100kBase},
      {"claude", EncodingName::Cl100kBase},
      {"gemini", EncodingName::Cl100kBase},
      {"gpt-3", EncodingName::P50kBase},
      {"davinci", EncodingName::P50kBase},
  }};
  // The first matching prefix wins: "gpt-4o-mini" stops at "gpt-4o" and gets O200kBase, while
  // "gpt-4-turbo" goes on to "gpt-4" and gets Cl100kBase.
  for (const Rule& rule : RULES) {
    if (model.starts_with(rule.prefix)) return rule.encoding;
  }
  // Names without a matching prefix end here, including ones in another case such as "GPT-4".
  return EncodingName::O200kBase;
}

std::expected<const BpeEncoding*, std::string> tokenizer_for_model(std::string_view model) {
  return shared_encoding(encoding_for_model(model));
}

std::expected<std::vector<TokenMessage>, std::string> read_token_messages(const std::vector<json::Json>& messages) {
  std::vector<TokenMessage> out;
  out.reserve(messages.size());
  for (const json::Json& element : messages) {
    auto message = json::read<TokenMessage>(element);
    // One unreadable element rejects the whole list, so a count never silently leaves out a
    // message.
    if (!message) return std::unexpected(std::move(message.error()));
    out.push_back(std::move(*message));
  }
  return out;
}

std::expected<std::uint64_t, std::string> count_tokens_in(const std::vector<TokenMessage>& messages,
                                                          std::string_view model) {
  auto encoding = tokenizer_for_model(model);
  if (!encoding) return std::unexpected(encoding.error());
  const bool claude_form = model.starts_with("claude");
  // One buffer shared by all segments to reuse its storage; count_segment must clear it before
  // each use.
  std::string segment;
  std::uint64_t total = 0;
  auto count_segment = [&](const TokenMessage& message, const std::string& text) -> std::expected<void, std::string> {
    segment.clear();
    // For role "user" and text "Hi" this counts "\n\nuser: Hi" for Claude models and "user Hi" for
    // others.
    if (claude_form) segment.append("\n\n").append(message.role).append(": ");
    else segment.append(message.role).append(" ");
    segment.append(text);
    auto counted = (*encoding)->count_tokens(segment);
    if (!counted) return std::unexpected(counted.error());
    total += *counted;
    return {};
  };
  for (const TokenMessage& message : messages) {
    if (message.content.is_string()) {
      auto done = count_segment(message, message.content.get_ref<const std::string&>());
      if (!done) return std::unexpected(done.error());
    } else if (message.content.is_array()) {
      // Each text part is a segment of its own, so the role is counted again for every one. Parts
      // without a string "text" add nothing, nor does content that is neither string nor array.
      for (const json::Json& part : message.content) {
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        auto done = count_segment(message, text->get_ref<const std::string&>());
        if (!done) return std::unexpected(done.error());
      }
    }
  }
  return total;
}

std::expected<std::uint64_t, std::string> count_message_tokens(framework::AsyncRuntime& runtime,
                                                               std::vector<json::Json> messages, std::string model) {
  // Reading happens on the calling thread, so malformed messages fail before any work reaches the
  // blocking pool. The task then owns the moved messages and model name.
  auto read = read_token_messages(messages);
  if (!read) return std::unexpected(read.error());
  // Long conversations must not hold a worker of the async pool.
  return runtime.run_blocking(
      [messages = std::move(*read), model = std::move(model)] { return count_tokens_in(messages, model); });
}

}  // namespace zarvo::commands::ai
