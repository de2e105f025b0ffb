#pragma once
// The OpenAI-compatible adapter: chat completions against user-defined and
// local endpoints, streamed (event stream) or as one answer.
#include <chrono>
#include <map>

#include "commands/agent/providers/model_provider.h"

namespace zarvo::providers::openai_compat {

class OpenAICompatProvider final : public ModelProvider {
 public:
  std::uint8_t kind() const override { return 5; }
  PreparedRequest build_request(const ProviderCallConfig& config) const override;
  ProviderCapabilities capabilities() const override { return {false, false, true}; }
  PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                              framework::CancellationToken cancel, StreamEventCallback on_event) const override;
};

const OpenAICompatProvider& openai_compat_provider();

struct StreamTimings {
  std::chrono::milliseconds first_item_limit{30'000};
};

// The streaming exchange (the stream is opened here and read to its end).
ProviderResult stream_compat_chat(const ProviderCallConfig& config, const std::string& endpoint,
                                  const json::Json& body, const std::optional<std::string>& api_key,
                                  const framework::AppHandle& app, const framework::CancellationToken& cancel,
                                  const StreamEventCallback& on_event, StreamTimings timings = {});

// One streamed tool call being put together.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

// Builds the answer of a finished stream: tool calls in ascending index
// order (after any non-blank text), else the text.
ProviderResult assemble_compat_stream_answer(const std::map<std::uint64_t, ToolCallAccumulator>& tool_calls,
                                             std::string text);

// Recognises servers that resend the whole text so far in every chunk, and
// gives the new part of each chunk. The reading stays open until a chunk
// settles it: one that does not begin with the text so far means deltas; one
// that begins with at least `min_detect_bytes` of text so far and adds to it
// means cumulative, after which a chunk equal to the text so far adds
// nothing. While open, a chunk that extends the text adds only its rest, and
// an exact repeat of the text so far is ordinary text.
class CumulativeTextDetector {
 public:
  static constexpr std::size_t min_detect_bytes = 8;
  // The text to append for `chunk` given the text so far (may be empty).
  std::string_view new_text(std::string_view accumulated, std::string_view chunk);
  bool cumulative() const { return mode_ == Mode::Cumulative; }

 private:
  enum class Mode { Undecided, Delta, Cumulative };
  Mode mode_ = Mode::Undecided;
};

}  // namespace zarvo::providers::openai_compat
