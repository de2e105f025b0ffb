#include "commands/renderer/gumbo_document.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "commands/renderer/html_text.h"

namespace zarvo::commands::renderer {

namespace {
constexpr std::size_t BLOCK_BYTES = 64 * 1024;
// Blocks of finished parses wait here for the next parse on the thread, so a
// stream of small documents touches the same warm memory.
constexpr std::size_t MAX_POOLED_BLOCKS = 8;  // at most 512 KiB kept per thread
thread_local std::vector<std::unique_ptr<char[]>> pooled_blocks;

// Elements nested deeper than this are left out: the parser checks the stack
// of open elements on every tag, so deep nesting costs it depth times tags.
constexpr int MAX_NESTING = 512;

// Elements that never nest (void) or whose end tag may be left out: they
// are not counted, so a page of unclosed paragraphs is not mistaken for depth.
bool uncounted(std::string_view name) {
  static constexpr std::string_view names[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr",
      "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "rb",
      "rt", "rtc", "rp", "caption", "html", "head", "body"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// `html` without the start tags (and their end tags) that would nest
// elements deeper than MAX_NESTING; empty when nothing needs leaving out.
std::string cap_nesting(std::string_view html) {
  std::string out;
  int depth = 0, dropped = 0;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (html.compare(at, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 2;
      continue;
    }
    bool closing = at + 1 < html.size() && html[at + 1] == '/';
    std::size_t name_at = at + (closing ? 2 : 1);
    std::size_t name_end = name_at;
    while (name_end < html.size() && (std::isalnum(static_cast<unsigned char>(html[name_end])) || html[name_end] == '-')) {
      ++name_end;
    }
    if (name_end == name_at || !std::isalpha(static_cast<unsigned char>(html[name_at]))) continue;
    std::size_t end = html.find('>', name_end);
    if (end == std::string_view::npos) break;
    std::string name = ascii_lower(html.substr(name_at, name_end - name_at));
    if (uncounted(name) || (!closing && html[end - 1] == '/')) continue;
    bool drop = false;
    if (closing) {
      if (dropped > 0) {
        --dropped;
        drop = true;
      } else if (depth > 0) {
        --depth;
      }
    } else if (depth >= MAX_NESTING) {
      ++dropped;
      drop = true;
    } else {
      ++depth;
    }
    if (drop) {
      if (!changed) out.reserve(html.size());
      changed = true;
      out.append(html.substr(copied, at - copied));
      copied = end + 1;
    }
    at = end;
  }
  if (!changed) return {};
  out.append(html.substr(copied));
  return out;
}
}

GumboDocument::GumboDocument(std::string_view html, bool fragment) : options_(kGumboDefaultOptions) {
  options_.allocator = &GumboDocument::allocate;
  options_.deallocator = &GumboDocument::release;
  options_.userdata = this;
  options_.max_errors = 0;
  if (fragment) options_.fragment_context = GUMBO_TAG_BODY;
  capped_ = cap_nesting(html);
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
