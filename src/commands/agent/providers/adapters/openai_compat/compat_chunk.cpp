#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"

#include <cmath>
#include <cstdlib>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/stream_driver.h"
#include "json/plain_run.h"
#include "json/text_units.h"
#include "util/utf8.h"

namespace zarvo::providers::openai_compat {

using json::Json;

std::optional<ProviderError> compat_chunk_error(const Json& chunk) {
  const Json* error = json::find_present(chunk, "error");
  if (!error) return std::nullopt;
  const std::string* message = find_string(*error, "message");
  return provider_server_error(message ? *message : std::string("Unknown error occurred"));
}

CompatChunkGist compat_chunk_gist(const Json& chunk) {
  CompatChunkGist gist;
  const Json* choices = find_member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return gist;
  const Json& choice = (*choices)[0];
  if (const Json* delta = find_member(choice, "delta"); delta && delta->is_object()) {
    const Json* content = find_member(*delta, "content");
    if (!content) content = find_member(*delta, "refusal");
    if (content && content->is_string()) gist.text = content->get_ref<const std::string&>();
  }
  if (const Json* reason = find_member(choice, "finish_reason"); reason && !reason->is_null())
    gist.finish = reason->is_string() ? finish_reason_from_wire(reason->get_ref<const std::string&>()) : FinishReason::Other;
  return gist;
}

namespace {

// Reads a chunk's text as strict JSON in one pass, keeping only the members
// the gist is made of. It gives up (nothing) at anything the gist cannot
// stand for and at whatever it does not read the way the whole parse does
// (a surrogate escape, nesting past a few levels, a member of the gist met
// twice, which the whole parse keeps the last of): the caller then parses the
// text whole, so every refusal is safe and only the common shapes need to be
// read. Built to spare the library's lexer, which reads a byte at a time into
// a token buffer and was the largest cost of a streamed chunk.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<CompatChunkGist> read() {
    space();
    if (!object(Role::Top, 1)) return std::nullopt;
    space();
    if (at_ != end_) return std::nullopt;
    CompatChunkGist gist;
    if (content_) gist.text = std::move(content_text_);
    else if (refusal_is_string_) gist.text = std::move(refusal_text_);
    gist.finish = finish_;
    return gist;
  }

 private:
  // What an object being read is to the gist.
  enum class Role { Top, Choice, Delta, Ignored };
  // Members met once already in their object.
  enum Seen : unsigned { Choices = 1, Usage = 2, Delta = 4, Finish = 8, Content = 16, Refusal = 32, ToolCalls = 64 };
  // Real chunks nest a few levels; anything deeper is the whole parse's to
  // judge against its own limit.
  static constexpr int kMaxDepth = 32;

  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool take(char c) {
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A string at `at_` (its opening quote). `value` views the text itself
  // when the string has no escapes, else `scratch`, which holds it decoded.
  bool string(std::string& scratch, std::string_view& value) {
    ++at_;
    const char* start = at_;
    bool escaped = false;
    for (;;) {
      // In locals: the members, which a read through a char pointer might
      // alias, would be stored and loaded again at every byte.
      const char* const run = at_;
      const char* at = at_;
      const char* const end = end_;
      unsigned bytes_seen = 0;
      // Whole blocks first: a streamed delta is a string of kilobytes.
      bool high = false;
      at = json::skip_plain_blocks<false>(at, end, high);
      if (high) bytes_seen |= 0x80;
      while (at != end) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\' || c < 0x20) break;
        bytes_seen |= c;
        ++at;
      }
      at_ = at;
      // A run ends at an ASCII byte, so no character is split between runs.
      if ((bytes_seen & 0x80) && !util::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(at_ - run)))) return false;
      if (escaped) scratch.append(run, at_);
      if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
      if (*at_ == '"') break;
      if (!escaped) {
        scratch.assign(start, at_);
        escaped = true;
      }
      if (!escape(scratch)) return false;
    }
    value = escaped ? std::string_view(scratch) : std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // The escape at `at_` (its backslash), decoded onto `out`.
  bool escape(std::string& out) {
    const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
    // Halves of a pair, and lone ones, are read by the whole parse only.
    if (rest.substr(0, 2) == "\\u") {
      if (auto unit = json::hex_unit(rest, 2); unit && *unit >= 0xD800 && *unit <= 0xDFFF) return false;
    }
    std::size_t used = 0;
    if (!json::append_escape(rest, used, out)) return false;
    at_ += used;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A number, as JSON writes them; one the whole parse would find too large
  // for a double is refused as it refuses it.
  bool number() {
    const char* start = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (digit(*at_)) {
      while (at_ != end_ && digit(*at_)) ++at_;
    } else {
      return false;
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    bool exponent = false;
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      exponent = true;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    // Without an exponent, fewer than 300 characters stay far below a
    // double's largest value.
    if (!exponent && at_ - start < 300) return true;
    const std::string text(start, at_);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  // Any value, read only to be checked.
  bool skip(int depth) {
    space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string scratch;
        std::string_view value;
        return string(scratch, value);
      }
      case '{': return object(Role::Ignored, depth + 1);
      case '[': return array(false, depth + 1);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // An array at `at_`; the first element of "choices" is the choice.
  bool array(bool choices, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (bool first = true;; first = false) {
      if (choices && first) {
        if (!take('{') || !object_body(Role::Choice, depth + 1)) return false;
      } else if (!skip(depth)) {
        return false;
      }
      space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  bool object(Role role, int depth) {
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    return object_body(role, depth);
  }

  // The members of an object whose brace was read.
  bool object_body(Role role, int depth) {
    if (depth > kMaxDepth) return false;
    unsigned seen = 0;
    std::string scratch;
    space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      std::string_view key;
      if (at_ == end_ || *at_ != '"' || !string(scratch, key) || !take(':')) return false;
      if (!member(role, key, seen, depth)) return false;
      space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  // Marks `member` as met in its object; false when it was met before.
  static bool first_time(unsigned& seen, Seen member) {
    if (seen & member) return false;
    seen |= member;
    return true;
  }

  // A string or null, the only values a text of the gist may have; `text`
  // is filled for a string.
  bool text_or_null(std::string& text, bool& is_string) {
    space();
    if (at_ != end_ && *at_ == 'n') return literal("null");
    if (at_ == end_ || *at_ != '"') return false;
    std::string scratch;
    std::string_view value;
    if (!string(scratch, value)) return false;
    text.assign(value);
    is_string = true;
    return true;
  }

  bool null_only() {
    space();
    return literal("null");
  }

  // One member's value, read as its place in the chunk asks.
  bool member(Role role, std::string_view key, unsigned& seen, int depth) {
    switch (role) {
      case Role::Top:
        if (key == "error") return false;
        if (key == "choices") {
          if (!first_time(seen, Seen::Choices)) return false;
          space();
          return at_ != end_ && *at_ == '[' && array(true, depth + 1);
        }
        if (key == "usage") return first_time(seen, Seen::Usage) && null_only();
        break;
      case Role::Choice:
        if (key == "delta") {
          if (!first_time(seen, Seen::Delta)) return false;
          space();
          return object(Role::Delta, depth + 1);
        }
        if (key == "finish_reason") {
          if (!first_time(seen, Seen::Finish)) return false;
          std::string reason;
          bool is_string = false;
          if (!text_or_null(reason, is_string)) return false;
          if (is_string) finish_ = finish_reason_from_wire(reason);
          return true;
        }
        break;
      case Role::Delta:
        if (key == "content") {
          content_ = true;
          return first_time(seen, Seen::Content) && text_or_null(content_text_, content_is_string_);
        }
        if (key == "refusal") return first_time(seen, Seen::Refusal) && text_or_null(refusal_text_, refusal_is_string_);
        if (key == "tool_calls") return first_time(seen, Seen::ToolCalls) && null_only();
        break;
      case Role::Ignored: break;
    }
    return skip(depth);
  }

  const char* at_;
  const char* end_;
  bool content_ = false, content_is_string_ = false, refusal_is_string_ = false;
  std::string content_text_, refusal_text_;
  std::optional<FinishReason> finish_;
};

}  // namespace

std::optional<CompatChunkGist> read_plain_compat_chunk(std::string_view data) { return ChunkScanner(data).read(); }

}  // namespace zarvo::providers::openai_compat
