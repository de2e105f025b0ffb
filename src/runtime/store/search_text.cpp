#include "runtime/store/search_text.h"

#include <algorithm>
#include <array>
#include <deque>

#include "json/members.h"
#include "util/text.h"

namespace zarvo::runtime::store {

using json::Json;

namespace {

constexpr std::string_view PART_SEPARATOR = "\n\n";

// Members that carry identifiers, links or raw provider data: never words a
// user would search for.
constexpr std::array<std::string_view, 9> SKIPPED_MEMBERS{
    "id", "url", "uri", "uuid", "blobUrl", "hostPath", "image_url", "providerPayload", "provider_payload"};

// The parts with the separator between them, written into one allocation.
template <class Parts>
std::string join(const Parts& parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += std::string_view(part).size() + PART_SEPARATOR.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += PART_SEPARATOR;
    out += parts[i];
  }
  return out;
}

}  // namespace

void collect_value_text_parts(const Json& value, util::UniqueTrimmedTexts& parts) {
  switch (value.type()) {
    case Json::value_t::string:
      parts.add(value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
      parts.add_copy(std::to_string(value.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      parts.add_copy(std::to_string(value.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      parts.add_copy(json::format_f64(value.get<double>()));
      break;
    case Json::value_t::boolean:
      parts.add(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::array:
      for (const auto& element : value) collect_value_text_parts(element, parts);
      break;
    case Json::value_t::object:
      // Json keeps its members in ascending key order.
      for (const auto& [key, member] : value.items()) {
        if (std::find(SKIPPED_MEMBERS.begin(), SKIPPED_MEMBERS.end(), key) != SKIPPED_MEMBERS.end()) continue;
        collect_value_text_parts(member, parts);
      }
      break;
    default:
      break;
  }
}

std::optional<std::string> collect_value_text(const Json& value) {
  util::UniqueTrimmedTexts parts;
  collect_value_text_parts(value, parts);
  std::string joined = join(parts.texts());
  auto trimmed = util::trim_unicode(joined);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<Json> normalize_content_parts(const Json& content) {
  if (content.is_string()) {
    const auto& text = content.get_ref<const std::string&>();
    if (util::trim_unicode(text).empty()) return {};
    // Built member by member: a list of pairs would copy the text into each
    // pair, then into the object, then into the vector.
    std::vector<Json> parts(1, Json::object());
    auto& part = parts.front().get_ref<Json::object_t&>();
    part.emplace("type", "text");
    part.emplace("text", text);
    return parts;
  }
  if (content.is_array()) return std::vector<Json>(content.begin(), content.end());
  if (content.is_object()) return {content};
  return {};
}

std::optional<std::string> content_part_text(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  auto type = json::string_member(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return json::string_member(part, "text");
  if (*type == "audio") {
    auto audio = part.find("audio");
    if (audio == part.end() || !audio->is_object()) return std::nullopt;
    return json::string_member(*audio, "transcription");
  }
  if (*type == "toolCall" || *type == "tool_call") {
    if (auto input = part.find("input"); input != part.end()) {
      if (auto text = collect_value_text(*input)) return text;
    }
    if (part.contains("toolName")) return json::string_member(part, "toolName");
    return json::string_member(part, "tool_name");
  }
  if (*type == "toolResult" || *type == "tool_result") {
    auto output = part.find("output");
    if (output == part.end()) output = part.find("result");
    if (output == part.end()) return std::nullopt;
    return collect_value_text(*output);
  }
  return std::nullopt;
}

namespace {

// The searchable text of one content part, as `content_part_text` gives it,
// without copying a part's own string; texts made from several values are
// kept in `built`.
std::optional<std::string_view> part_text_view(const Json& part, std::deque<std::string>& built) {
  if (!part.is_object()) return std::nullopt;
  const std::string* type = json::find_string(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text") {
    if (const std::string* text = json::find_string(part, "text")) return std::string_view(*text);
    return std::nullopt;
  }
  if (*type == "audio") {
    auto audio = part.find("audio");
    if (audio == part.end() || !audio->is_object()) return std::nullopt;
    if (const std::string* text = json::find_string(*audio, "transcription")) return std::string_view(*text);
    return std::nullopt;
  }
  auto text = content_part_text(part);
  if (!text) return std::nullopt;
  return std::string_view(built.emplace_back(std::move(*text)));
}

// The searchable texts of `content`'s parts in order, blank ones left out and
// each only once (by its trimmed form); texts made from several values are
// kept in `built`.
bool is_tool_result_part(const Json& part) {
  const std::string* type = part.is_object() ? json::find_string(part, "type") : nullptr;
  return type && (*type == "toolResult" || *type == "tool_result");
}

std::vector<std::string_view> kept_part_texts(const Json& content, std::deque<std::string>& built,
                                              bool tool_results = true) {
  // The non-blank texts untrimmed, and beside each its trimmed form, which
  // decides whether it was seen before.
  std::vector<std::string_view> texts, trimmed;
  std::vector<std::uint64_t> hashes;
  if (content.is_array()) {
    texts.reserve(content.size());
    trimmed.reserve(content.size());
    hashes.reserve(content.size());
  }
  auto keep = [&](std::string_view text) {
    auto t = util::trim_unicode(text);
    if (t.empty()) return;
    texts.push_back(text);
    trimmed.push_back(t);
    hashes.push_back(util::text_hash(t));
  };
  auto keep_part = [&](const Json& part) {
    if (!tool_results && is_tool_result_part(part)) {
      // What the tool said in its own text items, not the call's ids and data.
      auto output = part.find("output");
      if (output == part.end() || !output->is_object()) return;
      auto items = output->find("content");
      if (items == output->end() || !items->is_array()) return;
      for (const auto& item : *items) {
        const std::string* type = item.is_object() ? json::find_string(item, "type") : nullptr;
        const std::string* text = type && *type == "text" ? json::find_string(item, "text") : nullptr;
        if (text) keep(*text);
      }
      return;
    }
    if (auto text = part_text_view(part, built)) keep(*text);
  };
  if (content.is_string()) {
    keep(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const auto& part : content) keep_part(part);
  } else if (content.is_object()) {
    keep_part(content);
  }
  auto first = util::first_occurrences(trimmed, hashes);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (first[i]) texts[kept++] = texts[i];
  texts.resize(kept);
  return texts;
}

}  // namespace

std::string content_search_text(const Json& content, bool tool_results) {
  std::deque<std::string> built;
  return join(kept_part_texts(content, built, tool_results));
}

// The text `content_search_text` joins, trimmed, then the trimmed output text
// when it says something else, written once: the search text of a long
// answer is a megabyte, and every copy of it on the way costs.
std::optional<std::string> build_output_item_search_text(const Json& content,
                                                         const std::optional<std::string>& output_text) {
  std::string out = content_search_text(content);
  if (auto trimmed = util::trim_unicode(out); trimmed.size() != out.size()) out = std::string(trimmed);
  if (output_text) {
    auto output_trimmed = util::trim_unicode(*output_text);
    if (!output_trimmed.empty() && output_trimmed != out) {
      if (!out.empty()) out += PART_SEPARATOR;
      out += output_trimmed;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zarvo::runtime::store
