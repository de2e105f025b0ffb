#pragma once
// One HTML text parsed by gumbo into memory of its own: every allocation of
// the parse comes from a bump arena that is dropped whole afterwards, so the
// many small nodes cost no malloc and free each.
#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::commands::renderer {

class GumboDocument {
 public:
  // `fragment` parses as the content of a body element rather than a page.
  // Elements nested beyond a fixed depth are left out (their text stays),
  // and so are the attributes of a tag beyond a fixed count.
  GumboDocument(std::string_view html, bool fragment);
  ~GumboDocument();
  GumboDocument(const GumboDocument&) = delete;
  GumboDocument& operator=(const GumboDocument&) = delete;

  const GumboNode* root() const { return output_->root; }

 private:
  static void* allocate(void* self, std::size_t size);
  static void release(void*, void*) {}

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::size_t> block_sizes_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::string capped_;  // the text parsed when nesting had to be cut; nodes point into it
  GumboOptions options_;
  GumboOutput* output_ = nullptr;
};

}  // namespace zarvo::commands::renderer
