#pragma once
// What a streamed chat-completion chunk gives the answer's text, and a read of
// it that builds no tree. Nearly every chunk of a long answer is one short
// piece of text; building and freeing its whole tree cost more than the rest
// of its handling put together.
#include <optional>
#include <string>
#include <string_view>

#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/stream_events.h"
#include "json/json.h"

namespace zarvo::providers::openai_compat {

// The first choice's text (its delta's content, or its refusal when the delta
// has no content; empty unless that member is a string) and its finish reason
// when the choice sets one.
struct CompatChunkGist {
  std::string text;
  std::optional<FinishReason> finish;
  bool operator==(const CompatChunkGist&) const = default;
};

// The gist of a parsed chunk object.
CompatChunkGist compat_chunk_gist(const json::Json& chunk);

// The gist read straight from the chunk's text, for a chunk that holds nothing
// else the stream acts on: a well-formed object without "error", whose usage
// is absent or null and whose first choice has no tool calls. Nothing for any
// other text (malformed text included): the caller then parses it whole.
std::optional<CompatChunkGist> read_plain_compat_chunk(std::string_view data);

// The failure a parsed chunk reports in its "error" member, which ends the
// stream: some servers put "error": null in every chunk, so only a value is
// an error, as in a whole answer.
std::optional<ProviderError> compat_chunk_error(const json::Json& chunk);

}  // namespace zarvo::providers::openai_compat
