/*
 * Reads one sampling content part from JSON and gives image providers their fixed names. The
 * reader locates the type tag in an object or an array, then passes the members to the record
 * layout of the chosen variant.
 */
#include "commands/ai/sub_records.h"

namespace zarvo::json {

// The variants are read as their own records, named as the reader's length
// errors name them.
template <>
struct Record<commands::ai::SamplingTextPart> {
  using T = commands::ai::SamplingTextPart;
  static constexpr auto layout = record<T>("variant SamplingContentPart::Text", field("text", &T::text));
};

template <>
struct Record<commands::ai::SamplingImageUrlPart> {
  using T = commands::ai::SamplingImageUrlPart;
  static constexpr auto layout =
      record<T>("variant SamplingContentPart::ImageUrl", field("image_url", &T::image_url));
};

namespace {

// Reads the members as one concrete record and wraps it in the variant; a read error passes
// through unchanged.
template <class Part>
Result<commands::ai::SamplingContentPart> read_variant(const Json& members) {
  auto part = read<Part>(members);
  if (!part) return std::unexpected(std::move(part.error()));
  return commands::ai::SamplingContentPart(std::move(*part));
}

}  // namespace

Result<commands::ai::SamplingContentPart> Reader<commands::ai::SamplingContentPart>::read(const Json& value) {
  static constexpr std::array<std::string_view, 2> TAGS{"text", "image_url"};
  const Json* tag = nullptr;
  const Json* members = &value;
  // Declared outside the branch because members points to it until the variant has been read.
  Json rest;  // the array form's values after the tag
  if (value.is_array()) {
    // Checked first, since an empty array has no front element to take as the tag.
    if (value.empty()) return std::unexpected(missing_field("type"));
    tag = &value.front();
    // For ["text", "hi"] the tag is "text" and rest becomes ["hi"]. In the object form members
    // stays on the whole object, tag included.
    rest = Json(value.begin() + 1, value.end());
    members = &rest;
  } else if (value.is_object()) {
    // A repeated "type" is refused before the lookup, so no variant is chosen from an ambiguous
    // tag.
    if (value.contains(duplicate_marker("type"))) return std::unexpected(duplicate_field("type"));
    auto it = value.find("type");
    if (it == value.end()) return std::unexpected(missing_field("type"));
    tag = &*it;
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum SamplingContentPart"));
  }
  // Covers both forms, and must precede get_ref, which requires a string.
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  if (name == TAGS[0]) return read_variant<commands::ai::SamplingTextPart>(*members);
  if (name == TAGS[1]) return read_variant<commands::ai::SamplingImageUrlPart>(*members);
  return std::unexpected(unknown_variant(name, TAGS.data(), TAGS.size()));
}

}  // namespace zarvo::json

namespace zarvo::commands::ai {

std::string_view image_provider_name(ImageProvider provider) {
  // Follows the order of ImageProvider: Groq has value 6 and gives "Groq".
  static constexpr std::string_view NAMES[] = {"OpenAI", "Replicate",  "Gemini", "Anthropic", "XAI",    "DeepSeek",
                                               "Groq",   "Perplexity", "Meta",   "Custom",    "Unknown"};
  return NAMES[static_cast<std::size_t>(provider)];
}

}  // namespace zarvo::commands::ai
