#include "util/unique_texts.h"

#include <bit>
#include <functional>

#include "util/text.h"

namespace zarvo::util {

namespace {

// How far ahead of its text a slot is fetched: a table for many texts is
// larger than the caches, and each look-up would otherwise wait on memory.
constexpr std::size_t PREFETCH_AHEAD = 16;
constexpr std::uint64_t LOW_HALF = 0xFFFFFFFFull;

}  // namespace

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::vector<bool> first_occurrences(std::span<const std::string_view> texts, std::span<const std::uint64_t> hashes) {
  std::vector<bool> first(texts.size(), false);
  if (texts.empty()) return first;
  // At most half full. A slot holds one more than its text's index (0 is
  // free) and the high half of the text's hash, so that nearly every other
  // text is passed over without comparing the two.
  const std::size_t mask = std::bit_ceil(texts.size() * 2) - 1;
  std::vector<std::uint64_t> slots(mask + 1, 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + PREFETCH_AHEAD < texts.size()) __builtin_prefetch(&slots[hashes[i + PREFETCH_AHEAD] & mask]);
    const std::uint64_t tag = hashes[i] & ~LOW_HALF;
    std::size_t at = hashes[i] & mask;
    bool seen = false;
    for (; slots[at] != 0; at = (at + 1) & mask) {
      if ((slots[at] & ~LOW_HALF) == tag && texts[(slots[at] & LOW_HALF) - 1] == texts[i]) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    slots[at] = tag | (i + 1);
    first[i] = true;
  }
  return first;
}

void UniqueTrimmedTexts::add(std::string_view text) {
  auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return;
  added_.push_back(trimmed);
  hashes_.push_back(text_hash(trimmed));
}

void UniqueTrimmedTexts::add_copy(std::string text) {
  if (trim_unicode(text).empty()) return;
  add(copies_.emplace_back(std::move(text)));
}

std::vector<std::string_view> UniqueTrimmedTexts::texts() const {
  auto first = first_occurrences(added_, hashes_);
  std::vector<std::string_view> out;
  out.reserve(added_.size());
  for (std::size_t i = 0; i < added_.size(); ++i)
    if (first[i]) out.push_back(added_[i]);
  return out;
}

}  // namespace zarvo::util
