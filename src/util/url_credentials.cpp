#include "util/url_credentials.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/secret_names.h"

namespace zarvo::util {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool ends_url(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '\\';
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, last) of `text` to mask

// The secret values among the "&"- or ";"-separated parameters of [from, to).
// Every search stops at `to`: a text may hold many URLs, and one that looked
// on to the end of the text for each would take time quadratic in its size.
void secret_values(std::string_view text, std::size_t from, std::size_t to, std::vector<Span>& out) {
  text = text.substr(0, to);
  while (from < to) {
    std::size_t end = text.find_first_of("&;", from);
    if (end == std::string_view::npos) end = to;
    std::string_view param = text.substr(from, end - from);
    if (auto eq = param.find('='); eq != std::string_view::npos && eq + 1 < param.size() &&
                                    is_secret_query_name(param.substr(0, eq)))
      out.emplace_back(from + eq + 1, end);
    from = end + 1;
  }
}

// The spans to mask in the URL whose "://" is at `sep`, and where it ends.
std::size_t url_spans(std::string_view text, std::size_t sep, std::vector<Span>& out) {
  std::size_t start = sep + 3;
  std::size_t end = start;
  while (end < text.size() && !ends_url(text[end])) ++end;
  // Punctuation that ends a sentence, or closes a bracket the URL did not
  // open, follows the URL rather than belonging to it.
  const std::string_view url = text.substr(start, end - start);
  auto opened = std::count(url.begin(), url.end(), '('), closed = std::count(url.begin(), url.end(), ')');
  while (end > start) {
    const char last = text[end - 1];
    if (last == ')' && opened < closed) --closed;
    else if (std::string_view(".,;:!?").find(last) == std::string_view::npos) break;
    --end;
  }
  // Searched within the URL alone, as the parameters are.
  text = text.substr(0, end);
  std::size_t authority_end = text.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = end;
  if (auto at = text.substr(start, authority_end - start).rfind('@'); at != std::string_view::npos && at > 0)
    out.emplace_back(start, start + at);
  std::size_t fragment = text.find('#', authority_end);
  if (fragment == std::string_view::npos) fragment = end;
  if (std::size_t query = text.find('?', authority_end); query < fragment) secret_values(text, query + 1, fragment, out);
  if (fragment < end) secret_values(text, fragment + 1, end, out);
  return end;
}

}  // namespace

bool is_secret_query_name(std::string_view name) {
  const std::string n = normalized_key_name(name);
  auto has = [&](std::string_view word) { return n.find(word) != std::string::npos; };
  return n.ends_with("key") || has("token") || has("secret") || has("password") || has("passwd") ||
         has("credential") || has("authorization") || n == "auth" || n == "sig" || n == "pwd" ||
         n.ends_with("signature");
}

bool mask_url_credentials(std::string& text) {
  std::vector<Span> spans;
  for (std::size_t sep = text.find("://"); sep != std::string::npos; sep = text.find("://", sep + 3)) {
    // A scheme of at least one character must come right before.
    if (sep == 0 || !is_scheme_char(text[sep - 1])) continue;
    sep = url_spans(text, sep, spans) - 3;
  }
  if (spans.empty()) return false;
  std::string out;
  out.reserve(text.size() + spans.size() * MASKED_URL_CREDENTIAL.size());
  std::size_t at = 0;
  for (const auto& [first, last] : spans) {
    out.append(text, at, first - at);
    out += MASKED_URL_CREDENTIAL;
    at = last;
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
  return true;
}

std::string masked_url_credentials(std::string_view text) {
  std::string out(text);
  mask_url_credentials(out);
  return out;
}

}  // namespace zarvo::util
