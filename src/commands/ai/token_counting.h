#pragma once
// Local token counts of a conversation for a model: the encoding is chosen by
// model name, each text segment is counted together with its message's role.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai/bpe_encoding.h"
#include "json/record.h"

namespace zarvo::framework {
class AsyncRuntime;
}

namespace zarvo::commands::ai {

// One element of the counted conversation.
struct TokenMessage {
  std::string role;
  json::Json content;  // required, any value
};

// The encoding for a model name, by case-sensitive prefix.
EncodingName encoding_for_model(std::string_view model);
// That encoding, built once per process.
std::expected<const BpeEncoding*, std::string> tokenizer_for_model(std::string_view model);

// Reads every element as a `Message`; the first failure is the reader's text.
std::expected<std::vector<TokenMessage>, std::string> read_token_messages(const std::vector<json::Json>& messages);

// The total over every text segment of the messages (synchronous).
std::expected<std::uint64_t, std::string> count_tokens_in(const std::vector<TokenMessage>& messages,
                                                          std::string_view model);

// The shared body of both token-count commands: reads the messages, then counts
// on the runtime's blocking pool and waits for the total.
std::expected<std::uint64_t, std::string> count_message_tokens(framework::AsyncRuntime& runtime,
                                                               std::vector<json::Json> messages, std::string model);

}  // namespace zarvo::commands::ai

namespace zarvo::json {

template <>
struct Record<commands::ai::TokenMessage> {
  using T = commands::ai::TokenMessage;
  static constexpr auto layout = record<T>("Message", field("role", &T::role), field("content", &T::content));
};

}  // namespace zarvo::json
