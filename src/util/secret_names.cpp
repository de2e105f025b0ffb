/*
 * Decides whether a member name denotes a secret by reducing it to one spelling and comparing that
 * with the header's lists. Settings members must equal a listed name, while free-form and log
 * names need only contain a listed word.
 */
#include "util/secret_names.h"

#include "util/text.h"

namespace zarvo::util {

std::string normalized_key_name(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return ascii_lower(out);
}

bool is_secret_member_name(std::string_view key) {
  std::string normal = normalized_key_name(key);
  for (auto name : SECRET_MEMBER_NAMES) {
    if (normal == name) return true;
  }
  return false;
}

bool has_secret_name_word(std::string_view key) {
  std::string normal = normalized_key_name(key);
  for (auto word : SECRET_NAME_WORDS) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

bool has_log_secret_name_word(std::string_view key) {
  if (has_secret_name_word(key)) return true;
  // Unicode lowering also turns the Kelvin sign (U+212A) into "k", which the ASCII lowering of the
  // first check leaves alone.
  std::string normal = normalized_key_name(to_lower_unicode(key));
  for (auto word : MORE_LOG_SECRET_NAME_WORDS) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace zarvo::util
