#pragma once
// Texts kept once each, in first-seen order, with a repeat found by its hash.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::util {

// For each text in order, whether no equal text comes before it. Each text is
// hashed once and looked up in one flat table, the look-ups a few texts ahead
// of the work on them: n texts cost time linear in their bytes, where
// comparing each with every text kept cost n² comparisons.
// `hashes` holds `text_hash` of each text, taken where the caller met the
// text and its bytes were at hand.
std::vector<bool> first_occurrences(std::span<const std::string_view> texts, std::span<const std::uint64_t> hashes);
std::uint64_t text_hash(std::string_view text);

// Texts trimmed of Unicode white space, blanks and repeats left out, each
// trimmed once.
class UniqueTrimmedTexts {
 public:
  // Adds the trimmed `text` unless it is blank; a repeat is dropped by
  // `texts`. The list views the text, which must outlive it.
  void add(std::string_view text);
  // The same for a text made for the call, which the list keeps.
  void add_copy(std::string text);
  // The texts added, trimmed, each once in the order first added.
  std::vector<std::string_view> texts() const;
  bool empty() const { return added_.empty(); }
  void reserve(std::size_t texts) {
    added_.reserve(texts);
    hashes_.reserve(texts);
  }

 private:
  std::vector<std::string_view> added_;
  std::vector<std::uint64_t> hashes_;
  std::deque<std::string> copies_;  // a deque keeps each copy where the views point
};

}  // namespace zarvo::util
