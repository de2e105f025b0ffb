#include "runtime/projection/content_text.h"

#include "runtime/store/search_text.h"

namespace zarvo::runtime::projection {

// The store computes the same text for its full-text index; one rule serves both.
std::vector<json::Json> parse_content_parts(const json::Json& content) {
  return store::normalize_content_parts(content);
}

ContentPartsView::ContentPartsView(const json::Json& content) {
  if (content.is_array()) {
    parts_.reserve(content.size());
    for (const auto& part : content) parts_.push_back(&part);
  } else if (content.is_object()) {
    parts_.push_back(&content);
  } else if (content.is_string()) {
    // The store's rule decides what a bare text gives (nothing when blank).
    auto normalised = store::normalize_content_parts(content);
    if (!normalised.empty()) {
      text_part_ = std::move(normalised.front());
      parts_.push_back(&text_part_);
    }
  }
}

std::string extract_message_text(const json::Json& content) { return store::content_search_text(content); }

std::string extract_row_text(const json::Json& content) { return store::content_search_text(content, false); }

}  // namespace zarvo::runtime::projection
