#include "json/json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cmath>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "json/plain_run.h"
#include "json/quick_reader.h"
#include "json/text_units.h"
#include "util/huge_pages.h"

namespace zarvo::json {
namespace {

constexpr std::string_view kMarkerPrefix{"\0dup\0", 5};

// The line and column (both from 1) of the byte at `offset`, as the reader's
// error texts give them.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The offset of the bracket that opens the `kMaxDepth`-th nested container,
// or npos. Strings are skipped so that brackets inside them do not count.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

// A SAX handler that builds a `Json` like nlohmann's DOM parser, notes a
// repeated key with a marker when asked to, and refuses nesting at the
// reader's limit. (The library's parser is iterative; only the tree built
// from it, and every walker over that tree, would recurse that deep.)
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(bool mark_duplicates, std::size_t max_values = kAnyValueCount,
                   std::span<const std::string_view> kept_past_allowance = {})
      : mark_duplicates_(mark_duplicates), values_left_(max_values), kept_past_allowance_(kept_past_allowance) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    if (skipping_) return true;
    Json& object = *stack_.back();
    if (mark_duplicates_ && object.contains(k)) {
      object[duplicate_marker(k)] = nullptr;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  // Where the limit was met: the keys (array positions as digits) from the
  // root down to the too-deep value, which the tree holds as null.
  const std::optional<std::vector<std::string>>& too_deep_path() const { return too_deep_path_; }
  bool too_many() const { return too_many_; }

 private:
  bool open(Json&& container) {
    if (skipping_) {
      ++skipping_;
      return true;
    }
    if (!spend()) {
      skipping_ = 1;  // not built: its members are skipped

      return true;
    }
    if (stack_.size() + 1 >= kMaxDepth) {
      if (!too_deep_path_) {
        std::vector<std::string> path(keys_.begin() + (keys_.empty() ? 0 : 1), keys_.end());
        if (!stack_.empty()) path.push_back(slot_name());
        too_deep_path_ = std::move(path);
      }
      place(Json(nullptr));
      skipping_ = 1;
      return true;
    }
    std::string name = stack_.empty() ? std::string() : slot_name();
    Json* slot = place(std::move(container));
    stack_.push_back(slot);
    keys_.push_back(std::move(name));
    return true;
  }
  bool close() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // The name of the slot the next value goes into.
  std::string slot_name() const {
    const Json& parent = *stack_.back();
    return parent.is_array() ? std::to_string(parent.size()) : pending_key_;
  }
  bool put(Json&& value) {
    if (skipping_) return true;
    if (spend() || kept_past_allowance()) place(std::move(value));
    return true;
  }
  // Past the allowance only the named plain members of a top-level object are
  // kept: a repeated name replaces its value, so what is kept stays bounded
  // however many members follow.
  bool kept_past_allowance() const {
    if (stack_.size() != 1 || !stack_.back()->is_object()) return false;
    return std::find(kept_past_allowance_.begin(), kept_past_allowance_.end(), pending_key_) !=
           kept_past_allowance_.end();
  }
  // Takes one value from the allowance; false (and noted) when none is left.
  bool spend() {
    if (values_left_ > 0) {
      --values_left_;
      return true;
    }
    too_many_ = true;
    return false;
  }
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool mark_duplicates_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
  std::string error_;
  std::size_t skipping_ = 0;
  std::optional<std::vector<std::string>> too_deep_path_;
  std::size_t values_left_;
  std::span<const std::string_view> kept_past_allowance_;
  bool too_many_ = false;
};

std::expected<TolerantParse, std::string> parse_tolerant_with(std::string_view text, bool mark,
                                                             std::size_t max_values = kAnyValueCount,
                                                             std::span<const std::string_view> kept = {}) {
  // The common text (no repeated key, within every bound) needs
  // none of the builder's bookkeeping; the rest, errors included, is read by
  // the library's reader, which words them.
  if (auto quick = read_quickly(text, max_values)) return TolerantParse{std::move(*quick), std::nullopt, false};
  Builder builder(mark, max_values, kept);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  // The library's reader takes a NUL byte for the end of its input. A NUL is
  // refused inside a string and in the middle of a value, so one left after a
  // whole value cut the text there: what follows it was never read.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("syntax error: unexpected NUL byte " + position_text(text, nul));
  }
  TolerantParse out{builder.take(), std::nullopt, builder.too_many()};
  if (const auto& path = builder.too_deep_path()) {
    out.too_deep = TooDeep{"recursion limit exceeded " + position_text(text, too_deep_offset(text)), *path};
  }
  return out;
}


// The text with each lone surrogate escape inside a string written as
// \ufffd; none when it holds none.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') in_string = !in_string;
    if (!in_string || text[i] != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, a quote among them
      continue;
    }
    const auto unit = hex_unit(text, i + 2);
    if (!unit) continue;
    if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      if (const auto low = hex_unit(text, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      if (!out) out.emplace();
      out->append(text, copied, i - copied);
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text, copied);
  return out;
}

// A whole value or an error: nothing nested too deep, nothing past the bound.
std::expected<Json, std::string> parse_with(std::string_view text, bool mark, std::size_t max_values) {
  auto parsed = parse_tolerant_with(text, mark, max_values);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->too_deep) return std::unexpected(std::move(parsed->too_deep->error));
  if (parsed->too_many) return std::unexpected(too_many_values_error(max_values));
  return std::move(parsed->value);
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, std::size_t max_values) {
  return parse_with(text, false, max_values);
}
std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_values) {
  return parse_with(text, true, max_values);
}
std::expected<Json, std::string> parse_peer_json(std::string_view text) { return parse(text, MAX_PEER_JSON_VALUES); }
std::string too_many_values_error(std::size_t max_values) {
  return "the text holds more than " + std::to_string(max_values) + " JSON values";
}
std::expected<TolerantParse, std::string> parse_message(std::string_view text) {
  auto parsed = parse_tolerant_with(text, true);
  // A page's string cut inside an emoji holds half of a surrogate pair, which
  // the reader refuses: read it as U+FFFD, as an encoder to UTF-8 writes it,
  // so that the message is still answered.
  if (!parsed) {
    if (auto mended = with_lone_surrogates_replaced(text)) {
      if (auto again = parse_tolerant_with(*mended, true)) return again;
    }
  }
  return parsed;
}

std::expected<TolerantParse, std::string> parse_tolerant(std::string_view text, std::size_t max_values,
                                                         std::span<const std::string_view> kept_past_allowance) {
  return parse_tolerant_with(text, false, max_values, kept_past_allowance);
}

std::string duplicate_marker(std::string_view key) {
  std::string marker(kMarkerPrefix);
  marker.append(key);
  return marker;
}

bool has_duplicate_markers(const Json& value) {
  // Iterative: a tree built in code is not bounded by the reader's limit.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      for (const auto& [k, element] : v->get_ref<const Json::object_t&>()) {
        if (std::string_view(k).starts_with(kMarkerPrefix)) return true;
        pending.push_back(&element);
      }
    } else if (v->is_array()) {
      for (const auto& element : *v) pending.push_back(&element);
    }
  }
  return false;
}

void strip_duplicate_markers(Json& value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      auto& object = v->get_ref<Json::object_t&>();
      for (auto it = object.begin(); it != object.end();) {
        if (std::string_view(it->first).starts_with(kMarkerPrefix)) {
          it = object.erase(it);
        } else {
          pending.push_back(&it->second);
          ++it;
        }
      }
    } else if (v->is_array()) {
      for (auto& element : *v) pending.push_back(&element);
    }
  }
}

namespace {

std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

// Declared here, written below beside the escaping tables.
static bool write_quoted(std::string& out, std::string_view value);

// `append_dump`'s text; false when a string held malformed UTF-8 (each such
// byte written as U+FFFD).
static bool write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto res = value.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                                            : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, res.ptr);
      return true;
    }
    case Json::value_t::string: return write_quoted(out, value.get_ref<const std::string&>());
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true, well_formed = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        well_formed &= write_value(out, element);
      }
      out.push_back(']');
      return well_formed;
    }
    case Json::value_t::object: {
      // The object map is ordered by key: members come out sorted.
      out.push_back('{');
      bool first = true, well_formed = true;
      for (const auto& [k, element] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        well_formed &= write_quoted(out, k);
        out.push_back(':');
        well_formed &= write_value(out, element);
      }
      out.push_back('}');
      return well_formed;
    }
    default:
      // Floating point (and the rare binary value) keep the library's own
      // text, so `dump` and this agree byte for byte.
      out += library_dump(value);
      return true;
  }
}

void append_dump(std::string& out, const Json& value) { (void)write_value(out, value); }

std::string dump(const Json& value) {
  // Stored rows and digests hold this text, so it stays the library's byte
  // for byte. For well-formed UTF-8 the writer here gives the same bytes at a
  // fraction of the cost (a long answer is dumped into several columns); a
  // malformed sequence is where the two differ (the library may stand one
  // U+FFFD for several bytes), so that value is left to the library.
  std::string out;
  if (write_value(out, value)) return out;
  return library_dump(value);
}

namespace {

// Printable ASCII other than the quotation mark and the backslash: copied as
// it stands.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// What escaping adds to each byte: one for the two-character escapes, five
// for the other control characters (\u00XX), none for the rest.
constexpr auto kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[static_cast<unsigned char>(c)] = 1;
  return extra;
}();

// True when one of the eight bytes of `w` is not plain ASCII: at or above
// 0x80, below 0x20, '"' or '\\' (exact existence tests, no false negatives).
inline bool word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

// The length of the leading part of `value` that needs no escape and is
// plain ASCII, checked sixteen bytes at a time where the processor has the
// instructions, then eight.
[[gnu::always_inline]] static inline std::size_t plain_prefix(std::string_view value) {
  bool high = false;
  auto i = static_cast<std::size_t>(skip_plain_blocks<true>(value.data(), value.data() + value.size(), high) -
                                    value.data());
  while (i + 8 <= value.size()) {
    std::uint64_t w;
    std::memcpy(&w, value.data() + i, 8);
    if (word_needs_care(w)) break;
    i += 8;
  }
  while (i < value.size() && kPlainAscii[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

static bool write_quoted_carefully(std::string& out, std::string_view value, std::size_t plain);
static bool write_quoted_in_slices(std::string& out, std::string_view value, std::size_t plain);

namespace {

// From this size a string is escaped in slices on threads of their own (an
// answer of highlighted code runs to tens of megabytes), each at least a
// megabyte.
constexpr std::size_t SLICED_ESCAPE_BYTES = std::size_t{4} << 20;
constexpr std::size_t MAX_ESCAPE_SLICES = 8;

// What a writer usually appends after a long text: the brackets that close
// its value.
constexpr std::size_t CLOSING_ROOM = 64;

std::size_t escape_slices(std::size_t bytes) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(bytes >> 20, 1, std::min(cores, MAX_ESCAPE_SLICES));
}

// Threads helping with slices in the whole process: answers written at the
// same time share this bound, and past it their callers do the slices.
std::atomic<std::size_t> slice_threads{0};

// Runs `work(i)` for each i below `n`, on threads where they can be had
// (the calling thread takes the first, and any no thread was had for).
template <class Work>
void on_threads(std::size_t n, const Work& work) {
  std::vector<std::thread> threads;
  std::size_t started = 1;
  try {
    threads.reserve(n);
  } catch (const std::bad_alloc&) {
    started = n;
  }
  for (; started < n; ++started) {
    if (slice_threads.fetch_add(1) >= MAX_ESCAPE_SLICES) {
      slice_threads.fetch_sub(1);
      break;
    }
    try {
      threads.emplace_back([&work, started] {
        work(started);
        slice_threads.fetch_sub(1);
      });
    } catch (...) {  // no thread (std::system_error), or no room for one
      slice_threads.fetch_sub(1);
      break;
    }
  }
  for (std::size_t i = started; i < n; ++i) work(i);
  work(0);
  for (auto& thread : threads) thread.join();
}

// What escaping adds to value[from, to), or nothing when it holds malformed
// UTF-8 (which the careful writer marks).
std::optional<std::size_t> escape_extra(std::string_view value, std::size_t from, std::size_t to) {
  const char* const begin = value.data();
  const char* const end = begin + to;
  std::size_t extra = 0;
  for (const char* p = begin + from; p < end; ++p) {
    bool high = false;
    if (end - p >= 16) p = skip_plain_blocks<true>(p, end, high);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      extra += kEscapeExtra[c];
      continue;
    }
    const std::size_t length = utf8_sequence_length(value, static_cast<std::size_t>(p - begin));
    if (length == 0 || p + length > end) return std::nullopt;
    p += length - 1;
  }
  return extra;
}

// Writes the escaped form of [p, end), well-formed UTF-8, at `q`.
void escape_into(char* q, const char* p, const char* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool high = false;
  while (p < end) {
    const char* stop = skip_plain_blocks<false>(p, end, high);
    if (end - stop < 16) {
      while (stop < end && kEscapeExtra[static_cast<unsigned char>(*stop)] == 0) ++stop;
    }
    std::memcpy(q, p, static_cast<std::size_t>(stop - p));
    q += stop - p;
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    *q++ = '\\';
    switch (c) {
      case '"': *q++ = '"'; break;
      case '\\': *q++ = '\\'; break;
      case '\b': *q++ = 'b'; break;
      case '\f': *q++ = 'f'; break;
      case '\n': *q++ = 'n'; break;
      case '\r': *q++ = 'r'; break;
      case '\t': *q++ = 't'; break;
      default:
        std::memcpy(q, "u00", 3);
        q[3] = kHex[c >> 4];
        q[4] = kHex[c & 0xF];
        q += 5;
    }
    p = stop + 1;
  }
}

}  // namespace

static bool write_quoted(std::string& out, std::string_view value) {
  std::size_t plain = plain_prefix(value);
  if (plain == value.size()) {
    // Nothing to escape (most keys and values): one copy between quotes.
    // (The size the callback is handed is not relied on: this library's
    // version passes the grown capacity there.)
    const std::size_t at = out.size();
    const std::size_t total = at + value.size() + 2;
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, value.data(), value.size());
      p[total - 1] = '"';
      return total;
    });
    return true;
  }
  // Well-formed text (a page of HTML, most answers): the exact size first,
  // then one pass that copies the stretches between escapes into it. HTML has
  // a quotation mark in every attribute: appending escape by escape, and
  // growing a buffer of megabytes by doubling (a copy, mapped afresh), cost
  // more than the text's own bytes.
  if (value.size() >= SLICED_ESCAPE_BYTES) return write_quoted_in_slices(out, value, plain);
  const auto extra = escape_extra(value, plain, value.size());
  if (!extra) return write_quoted_carefully(out, value, plain);
  const std::size_t at = out.size();
  const std::size_t total = at + value.size() + *extra + 2;
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    buffer[at] = '"';
    std::memcpy(buffer + at + 1, value.data(), plain);
    escape_into(buffer + at + 1 + plain, value.data() + plain, value.data() + value.size());
    buffer[total - 1] = '"';
    return total;
  });
  return true;
}

// A text of many megabytes, as `write_quoted`, cut into slices that are each
// sized and written on a thread of their own.
static bool write_quoted_in_slices(std::string& out, std::string_view value, std::size_t plain) {
  const std::size_t slices = escape_slices(value.size());
  std::vector<std::size_t> bounds(slices + 1, value.size());
  bounds[0] = plain;
  for (std::size_t i = 1; i < slices; ++i) {
    // A slice begins where a character does, so that each is read alone.
    std::size_t at = std::max(bounds[i - 1], value.size() / slices * i);
    while (at < value.size() && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) ++at;
    bounds[i] = at;
  }
  std::vector<std::optional<std::size_t>> extras(slices);
  on_threads(slices, [&](std::size_t i) { extras[i] = escape_extra(value, bounds[i], bounds[i + 1]); });
  // Where each slice's escaped form begins, after the opening quote.
  std::vector<std::size_t> offsets(slices + 1, plain);
  for (std::size_t i = 0; i < slices; ++i) {
    if (!extras[i]) return write_quoted_carefully(out, value, plain);
    offsets[i + 1] = offsets[i] + (bounds[i + 1] - bounds[i]) + *extras[i];
  }
  const std::size_t at = out.size();
  const std::size_t quoted_size = offsets[slices] + 2;
  // With room for the brackets that close the value as well: growing past an
  // exact fit would copy the whole text again.
  out.reserve(at + quoted_size + CLOSING_ROOM);
  util::prefer_huge_pages(out.data() + at, quoted_size);
  // Written in place by the threads, each slice's pages first touched by the
  // thread that fills them: zeroing the whole text first, on one thread,
  // faulted in its tens of megabytes one page after another, and took three
  // times as long as escaping it. Nothing in here throws (`on_threads` does
  // its slices itself when no thread can be had).
  out.resize_and_overwrite(at + quoted_size, [&](char* buffer, std::size_t) noexcept {
    char* const q = buffer + at + 1;
    q[-1] = '"';
    std::memcpy(q, value.data(), plain);
    on_threads(slices, [&](std::size_t i) {
      escape_into(q + offsets[i], value.data() + bounds[i], value.data() + bounds[i + 1]);
    });
    q[offsets[slices]] = '"';
    return at + quoted_size;
  });
  return true;
}

// Text that may hold malformed UTF-8, from its plain prefix on: each
// malformed byte is written as U+FFFD, and the answer says there was one.
static bool write_quoted_carefully(std::string& out, std::string_view value, std::size_t plain) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  bool well_formed = true;
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = plain; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (kPlainAscii[c]) {
      i += plain_prefix(value.substr(i)) - 1;  // skip the whole plain stretch
      continue;
    }
    if (c >= 0x80) {
      // JSON text is UTF-8: a malformed sequence becomes U+FFFD rather than
      // making the whole document unreadable.
      std::size_t length = utf8_sequence_length(value, i);
      if (length > 0) {
        i += length - 1;
        continue;
      }
      out.append(value.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      well_formed = false;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
  return well_formed;
}

void append_quoted(std::string& out, std::string_view value) { (void)write_quoted(out, value); }

void append_key(std::string& out, std::string_view key, bool comma) {
  if (plain_prefix(key) != key.size()) {
    if (comma) out.push_back(',');
    append_quoted(out, key);
    out.push_back(':');
    return;
  }
  // Record keys are plain ASCII: the whole member prefix in one copy.
  const std::size_t at = out.size();
  const std::size_t total = at + (comma ? 1 : 0) + key.size() + 3;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* q = p + at;
    if (comma) *q++ = ',';
    *q++ = '"';
    std::memcpy(q, key.data(), key.size());
    q += key.size();
    *q++ = '"';
    *q = ':';
    return total;
  });
}

std::string quoted(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

namespace {

// Lays out the shortest digits the way a round-trip float printer does: plain
// notation while the decimal point sits within 16 places, exponent otherwise.
template <class F>
std::string format_float(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(kk - length, '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, kk);
    out.push_back('.');
    out += digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double value) { return format_float(value); }
std::string format_f32(float value) { return format_float(value); }

}  // namespace zarvo::json
