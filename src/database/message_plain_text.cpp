/*
 * Extracts plain text from a message's content, which may be bare text or JSON made of typed
 * parts. The parts are walked in order and their texts sorted into two lists: primary for what was
 * said, secondary for tool calls, tool results and remote replies. The secondary list counts only
 * when the primary one is empty. Both lists view strings inside the parsed JSON, so that value
 * must outlive them.
 */
#include "database/message_plain_text.h"

#include <optional>
#include <vector>

#include "json/json.h"
#include "util/text.h"
#include "util/unique_texts.h"

namespace zarvo::database {

namespace {

using json::Json;

// A list of texts in first-seen order, trimmed, without empties or repeats.
// The texts of the parsed content are viewed where they are; texts made
// from several values are kept.
class TextList {
 public:
  // Keeps a view, so the string must outlive the list; temporaries go to the overload below, which
  // copies.
  void add(const std::string& text) { texts_.add(text); }
  void add(std::string&& text) { texts_.add_copy(std::move(text)); }
  bool empty() const { return texts_.empty(); }
  void reserve(std::size_t texts) { texts_.reserve(texts); }
  std::string joined() const {
    const auto texts = texts_.texts();
    std::size_t size = 0;
    // The extra byte leaves room for a separator: "ab" and "c" reserve 5 bytes for the 4 of "ab
    // c".
    for (auto t : texts) size += t.size() + 1;
    std::string out;
    out.reserve(size);
    for (auto t : texts) {
      if (!out.empty()) out += ' ';
      out += t;
    }
    return out;  // each text is trimmed and none is blank
  }

 private:
  util::UniqueTrimmedTexts texts_;
};

// The result points into `object`; null stands for both a missing key and a value that is not a
// string.
const std::string* string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Flattens any JSON value into readable text, recursively: {"a":1,"b":[true,null]} becomes "a: 1,
// b: true". No value means there is nothing to show.
std::optional<std::string> input_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::nullopt;
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return json::format_f64(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array: {
      std::string joined;
      bool first = true;
      for (const auto& element : value) {
        auto text = input_text(element);
        if (!text) continue;
        // A flag rather than a test of `joined`, because an empty string counts as an element:
        // ["","a"] gives ", a".
        if (!first) joined += ", ";
        joined += *text;
        first = false;
      }
      if (joined.empty()) return std::nullopt;
      return joined;
    }
    case Json::value_t::object: {
      // A string "summary" replaces the whole object, at any depth, and the other keys are
      // ignored.
      if (const auto* summary = string_at(value, "summary")) return *summary;
      // Json keeps object keys in ascending byte order.
      std::string joined;
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) joined += ", ";
        joined += key;
        joined += ": ";
        // Unlike in arrays, a null keeps its place: {"a":null} gives "a: ".
        joined += input_text(element).value_or("");
        first = false;
      }
      return joined;
    }
    case Json::value_t::binary:
      return std::nullopt;
  }
  return std::nullopt;
}

// Sorts one part's texts by its "type". Unknown types add nothing, while a part without a string
// type still gives its "text" to the primary list.
void read_part(const Json& part, TextList& primary, TextList& secondary) {
  auto type_it = part.find("type");
  if (type_it == part.end() || !type_it->is_string()) {
    if (const auto* text = string_at(part, "text")) primary.add(*text);
    return;
  }
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "text") {
    if (const auto* text = string_at(part, "text")) primary.add(*text);
  } else if (type == "block") {
    auto block = part.find("block");
    if (block == part.end() || !block->is_object()) return;
    const auto* block_type = string_at(*block, "type");
    const auto* content = string_at(*block, "content");
    if (block_type != nullptr && content != nullptr &&
        (*block_type == "remote-error" || *block_type == "remote-response")) {
      secondary.add(*content);
    }
  } else if (type == "toolCall" || type == "tool_call") {
    // The presence of "tool_name" decides, so "toolName" is read only when the other key is
    // absent.
    if (part.contains("tool_name")) {
      if (const auto* name = string_at(part, "tool_name")) secondary.add(*name);
    } else if (const auto* name = string_at(part, "toolName")) {
      secondary.add(*name);
    }
    if (auto input = part.find("input"); input != part.end()) {
      // The text is a local, so it is moved into the list's own storage instead of being viewed.
      if (auto text = input_text(*input)) secondary.add(std::move(*text));
    }
  } else if (type == "toolResult" || type == "tool_result") {
    // Follows output.data.content[].text, checking the type at each level, so a result of another
    // shape is passed over without an error.
    if (auto output = part.find("output"); output != part.end() && output->is_object()) {
      if (auto data = output->find("data"); data != output->end() && data->is_object()) {
        if (auto content = data->find("content"); content != data->end() && content->is_array()) {
          for (const auto& element : *content) {
            if (!element.is_object()) continue;
            if (const auto* text = string_at(element, "text")) secondary.add(*text);
          }
        }
      }
      if (const auto* msg = string_at(*output, "_msg")) secondary.add(*msg);
    }
    if (auto metadata = part.find("metadata"); metadata != part.end() && metadata->is_object()) {
      if (const auto* summary = string_at(*metadata, "summary")) secondary.add(*summary);
    }
  }
}

// Nested arrays are flattened in order, and bare values are skipped: ["a",[{"text":"b"}]] yields
// only "b".
void walk_array(const Json& array, TextList& primary, TextList& secondary) {
  for (const auto& element : array) {
    if (element.is_array()) {
      walk_array(element, primary, secondary);
    } else if (element.is_object()) {
      read_part(element, primary, secondary);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> message_plain_text(std::string_view content) {
  auto trimmed = util::trim_unicode(content);
  if (trimmed.empty()) return std::string();
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    // Text that opens like JSON but does not parse is an error; anything else is taken as plain
    // text. So {oops fails, while hello comes back as it is.
    char first = trimmed.front();
    if (first == '"' || first == '[' || first == '{') return std::unexpected(parsed.error());
    return std::string(trimmed);
  }
  const Json& value = *parsed;
  if (value.is_string()) return std::string(util::trim_unicode(value.get_ref<const std::string&>()));
  // A lone number, boolean or null is valid JSON without any text parts, so 42 gives an empty
  // string.
  if (!value.is_array() && !value.is_object()) return std::string();
  TextList primary;
  TextList secondary;
  if (value.is_array()) {
    primary.reserve(value.size());
    walk_array(value, primary, secondary);
  } else {
    read_part(value, primary, secondary);
  }
  // One primary text is enough to leave out all the tool texts.
  if (!primary.empty()) return primary.joined();
  if (!secondary.empty()) return secondary.joined();
  return std::string();
}

}  // namespace zarvo::database
