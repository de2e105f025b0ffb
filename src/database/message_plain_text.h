#pragma once
// The searchable plain text of a message's stored content (the JSON text of
// messages.content): what fills messages.plain_text_content and its full-text
// index. Shared by the schema's backfill and the conversations store.
#include <expected>
#include <string>
#include <string_view>

namespace zarvo::database {

// Fails (with the JSON reader's text) only for content that looks like JSON
// (begins with '"', '[' or '{' after trimming) but does not parse; any other
// non-JSON content is its own plain text.
std::expected<std::string, std::string> message_plain_text(std::string_view content);

}  // namespace zarvo::database
