#pragma once
// Masking of secrets before text reaches the developer log.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Applies every rule in order, each to the previous rule's output. Linear in
// the length of the text.
std::string redact_secrets(std::string_view text);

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
