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

struct UrlExtent {
  std::size_t end;
  // Its first "?" or "#" after the host, where its query or fragment begins;
  // `end` when it has neither.
  std::size_t parameters;
};

// The spans to mask in the URL whose "://" is at `sep`, and where it ends.
UrlExtent url_spans(std::string_view text, std::size_t sep, std::vector<Span>& out) {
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
  return {end, std::min(text.find('?', authority_end), fragment)};
}

// The further URLs in [from, end), the query and fragment of the URL that
// ends at `end` ("https://proxy/?u=https://user:pw@host/?token=t"): their
// user info and secret parameters, each URL ending where the one around it
// does. One pass: a text of many URLs nested in one another must take no
// time quadratic in its length, so nothing here searches ahead.
//
// A nested URL's parameters begin at its own first "?" or "#" after its
// host. Those after "&" or ";" are the outer URL's too and already masked
// as its own, to the next "&" or ";" (to a "#" too in its query), at least
// as far as the nested URL would. What is left are those that begin at a
// nested URL's "?" or "#", each named by the text from there to its "=" with
// no other such "?" or "#" in between: a name that ran across one would
// hold a "://", which no parameter's name does.
void nested_spans(std::string_view text, std::size_t from, std::size_t end, std::vector<Span>& out) {
  constexpr std::size_t NONE = std::string_view::npos;
  std::size_t host = NONE, last_at = NONE;  // the host being read, and its last "@"
  bool query_pending = false, fragment_pending = false;  // a host ended, no "?" / "#" since
  std::size_t name = NONE;                               // one past a parameter start
  bool name_in_query = false;
  std::size_t value = NONE;  // the secret value being read
  bool value_in_query = false;
  auto close_value = [&](std::size_t at) {
    if (value != NONE && at > value) out.emplace_back(value, at);
    value = NONE;
  };
  auto close_host = [&] {
    if (last_at != NONE && last_at > host) out.emplace_back(host, last_at);
    host = last_at = NONE;
    query_pending = fragment_pending = true;
  };
  for (std::size_t i = from; i < end; ++i) {
    const char c = text[i];
    if (host != NONE) {
      if (c == '@') last_at = i;
      // The "=", "&" and ";" of the parameters around a nested URL end its
      // host too: user info masked across one would take it along, and a
      // second pass would read the parameters around it otherwise (a name
      // running on to a later "=", a value on to a later "&").
      if (c == '/' || c == '?' || c == '#' || c == '&' || c == ';' || c == '=') close_host();
    }
    switch (c) {
      case ':':
        if (i + 3 <= end && text.substr(i, 3) == "://" && is_scheme_char(text[i - 1])) {
          if (host != NONE) close_host();  // at the "/" that follows
          host = i + 3;
          i += 2;
        }
        break;
      case '&':
      case ';':
        // A nested URL lies within one parameter of the URL around it: a "?"
        // or "#" after this is none of its own, else masking a value that
        // held its own would make a later one its own on a second pass.
        close_value(i);
        name = NONE;
        query_pending = fragment_pending = false;
        break;
      case '#':
        if (value_in_query) close_value(i);
        if (name_in_query) name = NONE;
        if (fragment_pending) {
          name = i + 1;
          name_in_query = false;
        }
        query_pending = fragment_pending = false;
        break;
      case '?':
        if (query_pending) {
          name = i + 1;
          name_in_query = true;
        }
        query_pending = false;
        break;
      case '=':
        // A value already being masked runs at least as far as this one.
        if (name != NONE && value == NONE && i + 1 < end &&
            is_secret_query_name(text.substr(name, i - name))) {
          value = i + 1;
          value_in_query = name_in_query;
        }
        name = NONE;
        break;
      default:
        break;
    }
  }
  if (host != NONE) close_host();
  close_value(end);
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
    const UrlExtent url = url_spans(text, sep, spans);
    if (url.parameters < url.end) nested_spans(text, url.parameters, url.end, spans);
    sep = url.end - 3;
  }
  if (spans.empty()) return false;
  // A nested URL's spans come after, and may lie within, the outer one's.
  std::sort(spans.begin(), spans.end());
  std::size_t kept = 0;
  for (const auto& span : spans) {
    if (kept > 0 && span.first < spans[kept - 1].second)
      spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
    else
      spans[kept++] = span;
  }
  spans.resize(kept);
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
