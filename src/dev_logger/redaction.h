#pragma once
// Masking of secrets before text reaches the developer log.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dev_logger/dev_log_entry.h"
#include "json/json.h"

namespace re2 {
class RE2;
}

namespace zarvo::dev_logger {

struct RedactionRule {
  std::unique_ptr<re2::RE2> pattern;
  std::string replacement;
  // Partial rules keep a hint of the secret: replacement, "...", last 4 chars.
  bool partial = false;
  // The match may begin one byte earlier, on a single or double quote.
  bool leading_quote = false;
};

// The ordered rule table, compiled once on first use and shared by all threads.
const std::vector<RedactionRule>& redaction_rules();

// Masks the credentials of every URL in the text (`util::mask_url_credentials`,
// which the settings export shares), then applies every rule in order, each to
// the previous rule's output. Linear in
// the length of the text. The one function for any text bound for a log or an
// error shown to the user (a provider's error body, say).
std::string redact_secrets(std::string_view text);

// A JSON value with every string through `redact_secrets`, and every string
// held under a key that names a password, secret, token, API key,
// authorization or credential replaced by "[REDACTED]" (keys stay).
void redact_json(json::Json& value);

// What every entry goes through as it enters the developer log: its title,
// payload and metadata.
void redact_dev_log_entry(DevLogEntry& entry);

// A copy in which every value whose name looks like a secret's is "[REDACTED]".
std::map<std::string, std::string> redact_by_key_name(const std::map<std::string, std::string>& values);
bool is_secret_name(std::string_view name);

// Command-line arguments with secrets masked: each argument through
// `redact_secrets`, and the value of a secret-named option ("--api-key X",
// "--token=X") replaced by "[REDACTED]".
std::vector<std::string> redact_command_args(const std::vector<std::string>& args);


// The text when it fits in `max_bytes`, else a whole-character prefix ending
// in "..." that fits.
std::string truncate_for_log(std::string_view text, std::size_t max_bytes);

}  // namespace zarvo::dev_logger
