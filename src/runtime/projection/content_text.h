#pragma once
// The plain text of message content (a bare text, one part object or a list
// of typed parts).
#include <string>
#include <vector>

#include "json/json.h"

namespace zarvo::runtime::projection {

// A non-blank text is one text part, a list its elements, an object itself.
std::vector<json::Json> parse_content_parts(const json::Json& content);

// The same parts without copying them: pointers into the content (a bare
// text becomes one text part held by the view). The view must not outlive
// the content and is not copied.
class ContentPartsView {
 public:
  explicit ContentPartsView(const json::Json& content);
  ContentPartsView(const ContentPartsView&) = delete;
  ContentPartsView& operator=(const ContentPartsView&) = delete;
  const std::vector<const json::Json*>& parts() const { return parts_; }

 private:
  json::Json text_part_;
  std::vector<const json::Json*> parts_;
};

// The distinct part texts (compared trimmed), joined unchanged by blank lines.
std::string extract_message_text(const json::Json& content);
// A row's own words: of a tool result only the text items the tool gave. The
// rest of a result (the ids and output of a call) is the call's block, not
// what the row says.
std::string extract_row_text(const json::Json& content);

}  // namespace zarvo::runtime::projection
