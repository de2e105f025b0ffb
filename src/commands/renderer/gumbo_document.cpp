#include "commands/renderer/gumbo_document.h"

#include <algorithm>
#include <string>

#include "commands/renderer/nesting_cap.h"

namespace zarvo::commands::renderer {

namespace {
constexpr std::size_t BLOCK_BYTES = 64 * 1024;
// Blocks of finished parses wait here for the next parse on the thread, so a
// stream of small documents touches the same warm memory.
constexpr std::size_t MAX_POOLED_BLOCKS = 8;  // at most 512 KiB kept per thread
thread_local std::vector<std::unique_ptr<char[]>> pooled_blocks;

// Elements nested deeper than this are left out: the parser checks the stack
// of open elements on every tag, so deep nesting costs it depth times tags.
constexpr std::size_t MAX_NESTING = 512;
// Attributes of one tag past this many are left out: the parser checks each
// new one against all before it.
constexpr std::size_t MAX_ATTRIBUTES = 128;
}  // namespace

GumboDocument::GumboDocument(std::string_view html, bool fragment) : options_(kGumboDefaultOptions) {
  options_.allocator = &GumboDocument::allocate;
  options_.deallocator = &GumboDocument::release;
  options_.userdata = this;
  options_.max_errors = 0;
  if (fragment) options_.fragment_context = GUMBO_TAG_BODY;
  capped_ = cap_html_nesting(html, MAX_NESTING, MAX_ATTRIBUTES);
  if (!capped_.empty()) html = capped_;
  output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
}

GumboDocument::~GumboDocument() {
  // Nothing to walk: the arena's blocks hold every node.
  for (auto& block : blocks_) {
    if (block.get() != nullptr && pooled_blocks.size() < MAX_POOLED_BLOCKS && block_sizes_[&block - blocks_.data()] == BLOCK_BYTES) {
      pooled_blocks.push_back(std::move(block));
    }
  }
}

void* GumboDocument::allocate(void* self, std::size_t size) {
  auto* doc = static_cast<GumboDocument*>(self);
  size = (size + 15) & ~std::size_t{15};
  if (size > doc->left_) {
    std::size_t bytes = std::max(BLOCK_BYTES, size);
    if (bytes == BLOCK_BYTES && !pooled_blocks.empty()) {
      doc->blocks_.push_back(std::move(pooled_blocks.back()));
      pooled_blocks.pop_back();
    } else {
      doc->blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    }
    doc->block_sizes_.push_back(bytes);
    doc->next_ = doc->blocks_.back().get();
    doc->left_ = bytes;
  }
  void* out = doc->next_;
  doc->next_ += size;
  doc->left_ -= size;
  return out;
}

}  // namespace zarvo::commands::renderer
