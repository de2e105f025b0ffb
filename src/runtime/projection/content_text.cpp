#include "runtime/projection/content_text.h"

#include "runtime/store/search_text.h"

namespace zarvo::runtime::projection {

// The store computes the same text for its full-text index; one rule serves both.
std::vector<json::Json> parse_content_parts(const json::Json& content) {
  return store::normalize_content_parts(content);
}

std::string extract_message_text(const json::Json& content) { return store::content_search_text(content); }

}  // namespace zarvo::runtime::projection
