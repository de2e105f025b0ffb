#include "commands/agent/providers/adapters/openai_compat/compat_chunk.h"

#include <cstring>
#include <vector>

#include "commands/agent/providers/json_access.h"
#include "commands/agent/providers/stream_driver.h"

namespace zarvo::providers::openai_compat {

using json::Json;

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

// A `\uD800`..`\uDFFF` escape anywhere in the text (or what looks like one
// after an escaped backslash). How such escapes read is the whole parse's
// business, so chunks holding one take that road.
bool has_surrogate_escape(std::string_view text) {
  const char* at = text.data();
  const char* end = at + text.size();
  while ((at = static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(end - at)))) != nullptr) {
    if (end - at >= 4 && at[1] == 'u' && (at[2] == 'd' || at[2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(at[3]) != std::string_view::npos)
      return true;
    if (++at == end) break;
  }
  return false;
}

// A "tool_calls" member of any value but null (or what looks like one in a
// text). Such a chunk goes to the whole parse at once: the reader would give
// it up only after reading most of it, and a stream of a call's arguments is
// made of little else.
bool holds_tool_calls(std::string_view text) {
  constexpr std::string_view key = "\"tool_calls\"";
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    auto value = text.find_first_not_of(" \t\r\n:", at + key.size());
    if (value == std::string_view::npos || text.compare(value, 4, "null") != 0) return true;
  }
  return false;
}

// Reads the chunk's events, keeping only the members the gist is made of and
// giving up (returning false, which stops the library's parser) at anything
// the gist cannot stand for: then the caller parses the chunk whole, so every
// refusal here is safe, and only the common shapes need to be read.
class GistReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) { return scalar(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) { return scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::Other, nullptr); }
  bool string(string_t& v) { return scalar(Kind::String, &v); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = frames_.back();
    switch (frame.role) {
      case Role::Top:
        if (k == "error") return false;
        if (k == "choices") return expect(frame, Seen::Choices, Slot::Choices);
        if (k == "usage") return expect(frame, Seen::Usage, Slot::NullOnly);
        break;
      case Role::Choice:
        if (k == "delta") return expect(frame, Seen::Delta, Slot::Delta);
        if (k == "finish_reason") return expect(frame, Seen::Finish, Slot::Finish);
        break;
      case Role::Delta:
        if (k == "content") return expect(frame, Seen::Content, Slot::Content);
        if (k == "refusal") return expect(frame, Seen::Refusal, Slot::Refusal);
        if (k == "tool_calls") return expect(frame, Seen::ToolCalls, Slot::NullOnly);
        break;
      default: break;
    }
    slot_ = Slot::Ignored;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  CompatChunkGist take() {
    CompatChunkGist gist;
    if (content_) gist.text = content_is_string_ ? std::move(content_text_) : std::string();
    else if (refusal_is_string_) gist.text = std::move(refusal_text_);
    gist.finish = finish_;
    return gist;
  }

 private:
  enum class Kind { Null, String, Other };
  // What the container being read is to the gist.
  enum class Role { Top, Choices, Choice, Delta, Ignored };
  // What the next value is to the gist.
  enum class Slot { Root, Ignored, Choices, Choice, Delta, Finish, Content, Refusal, NullOnly };
  // Members met once already in their object; a repeated one is left to the
  // whole parse, which keeps the last.
  enum Seen : unsigned { Choices = 1, Usage = 2, Delta = 4, Finish = 8, Content = 16, Refusal = 32, ToolCalls = 64 };
  struct Frame {
    Role role;
    unsigned seen = 0;
    std::size_t elements = 0;  // values read so far, in an array
  };
  // Real chunks nest a few levels; anything deeper is the whole parse's to
  // judge against its own limit.
  static constexpr std::size_t kMaxFrames = 32;

  bool expect(Frame& frame, Seen member, Slot slot) {
    if (frame.seen & member) return false;
    frame.seen |= member;
    slot_ = slot;
    return true;
  }

  // The slot of the value about to be read, counted as read in its array.
  Slot next_slot() {
    if (frames_.empty()) return Slot::Root;
    Frame& frame = frames_.back();
    switch (frame.role) {
      case Role::Choices: return frame.elements++ == 0 ? Slot::Choice : Slot::Ignored;
      case Role::Ignored: return Slot::Ignored;
      default: return slot_;  // set by the member's key
    }
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxFrames) return false;
    Role role = Role::Ignored;
    switch (next_slot()) {
      case Slot::Root: if (!object) return false; role = Role::Top; break;
      case Slot::Ignored: break;
      case Slot::Choices: if (object) return false; role = Role::Choices; break;
      case Slot::Choice: if (!object) return false; role = Role::Choice; break;
      case Slot::Delta: if (!object) return false; role = Role::Delta; break;
      default: return false;
    }
    frames_.push_back(Frame{role});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool scalar(Kind kind, string_t* text) {
    switch (next_slot()) {
      case Slot::Ignored: return true;
      case Slot::NullOnly: return kind == Kind::Null;
      case Slot::Finish:
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return false;
        finish_ = finish_reason_from_wire(*text);
        return true;
      case Slot::Content:
      case Slot::Refusal: {
        if (kind == Kind::Other) return false;
        const bool content = slot_ == Slot::Content;
        (content ? content_ : refusal_) = true;
        if (kind == Kind::String) {
          (content ? content_is_string_ : refusal_is_string_) = true;
          (content ? content_text_ : refusal_text_) = std::move(*text);
        }
        return true;
      }
      default: return false;  // a root that is no object, or a container's slot holding a scalar
    }
  }

  std::vector<Frame> frames_;
  Slot slot_ = Slot::Ignored;
  bool content_ = false, content_is_string_ = false, refusal_ = false, refusal_is_string_ = false;
  std::string content_text_, refusal_text_;
  std::optional<FinishReason> finish_;
};

}  // namespace

std::optional<CompatChunkGist> read_plain_compat_chunk(std::string_view data) {
  // The library's reader stops at a NUL byte, which the whole parse refuses.
  if (data.find('\0') != std::string_view::npos) return std::nullopt;
  if (holds_tool_calls(data) || has_surrogate_escape(data)) return std::nullopt;
  GistReader reader;
  if (!Json::sax_parse(data.begin(), data.end(), &reader, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  return reader.take();
}

}  // namespace zarvo::providers::openai_compat
