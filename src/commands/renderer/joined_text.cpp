#include "commands/renderer/joined_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "util/huge_pages.h"
#include "util/work_pool.h"

namespace zarvo::commands::renderer {

namespace {

// A copy shared out by stretches. A task that starts once every stretch is
// taken touches nothing but the counters, so it may outlive the call.
struct SharedCopy {
  std::span<const std::string_view> texts;
  std::vector<std::size_t> starts;  // of each text in the whole
  char* to = nullptr;
  std::size_t size = 0, stretch = 0, stretches = 0;
  std::atomic<std::size_t> next{0}, done{0};

  // Copies stretches until none is left untaken.
  void work() {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < stretches;) {
      const std::size_t begin = k * stretch, end = std::min(size, begin + stretch);
      // The last text starting at or before `begin` holds it.
      auto i = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
      for (std::size_t at = begin; at < end; ++i) {
        const std::size_t text_end = std::min(end, starts[i] + texts[i].size());
        if (text_end > at) std::memcpy(to + at, texts[i].data() + (at - starts[i]), text_end - at);
        at = std::max(at, text_end);
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == stretches) done.notify_all();
    }
  }
};

}  // namespace

std::string joined_text(std::span<const std::string_view> texts, std::size_t stretch, util::WorkPool& pool,
                        std::size_t helpers, std::size_t room) {
  std::size_t size = 0;
  for (std::string_view text : texts) size += text.size();
  std::string joined;
  // Room not written to is never touched: past the allocator's bound for
  // blocks of their own, it costs address space only.
  joined.reserve(size + room);
  if (stretch != 0 && size >= 2 * stretch) util::prefer_huge_pages(joined.data(), size);
  // The second argument is not used: this library passes the new capacity
  // there, which may be more than the size asked for.
  joined.resize_and_overwrite(size, [&](char* to, std::size_t) {
    const std::size_t n = size;
    if (stretch == 0 || n < 2 * stretch) {
      for (std::string_view text : texts) to = std::copy(text.begin(), text.end(), to);
      return n;
    }
    auto copy = std::make_shared<SharedCopy>();
    copy->texts = texts;
    copy->starts.reserve(texts.size());
    std::size_t start = 0;
    for (std::string_view text : texts) {
      copy->starts.push_back(start);
      start += text.size();
    }
    copy->to = to;
    copy->size = n;
    copy->stretch = stretch;
    copy->stretches = (n + stretch - 1) / stretch;
    for (std::size_t h = 0; h < std::min(helpers, copy->stretches - 1); ++h) {
      if (!pool.try_post([copy] { copy->work(); })) break;
    }
    copy->work();
    for (std::size_t d; (d = copy->done.load(std::memory_order_acquire)) < copy->stretches;) {
      copy->done.wait(d, std::memory_order_acquire);
    }
    return n;
  });
  return joined;
}

}  // namespace zarvo::commands::renderer
