#pragma once
// Searches of one pattern both ways, plain and through its start filter, kept
// apart from the tests: Oniguruma's header cannot sit beside GoogleTest's,
// which brings in the C library's regex header.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/renderer/regex_prefilter.h"
#include "commands/renderer/regex_superset.h"

namespace zarvo::commands::renderer {

struct SearchOutcome {
  int code = -1;  // the match's start, -1 for none, below that an error
  std::vector<std::pair<int, int>> groups;
};

// One pattern compiled as the highlighter compiles it, under its retry limits.
class PatternSearches {
 public:
  // `attempt_limit` bounds each place the filtered search tries alone; by
  // default the highlighter's share of its search's retries.
  explicit PatternSearches(const std::string& source, unsigned long attempt_limit = 1000000 / StartFilter::MAX_ATTEMPTS);
  ~PatternSearches();
  PatternSearches(const PatternSearches&) = delete;
  PatternSearches& operator=(const PatternSearches&) = delete;
  bool compiled() const { return reg_ != nullptr; }
  // The start filter and its narrower forms, as the highlighter prepares them.
  const PatternStart* start() const { return start_.get(); }
  SearchOutcome plain(std::string_view line, std::size_t from, std::size_t limit);
  SearchOutcome filtered(std::string_view line, std::size_t from, std::size_t limit);
  // The filtered search trying every place it lets through alone.
  SearchOutcome place_by_place(std::string_view line, std::size_t from, std::size_t limit);
  // The filtered search in the region `other` searched with last, as a
  // line's patterns share one region in the highlighter.
  SearchOutcome filtered_in_region_of(const PatternSearches& other, std::string_view line, std::size_t from,
                                      std::size_t limit);
  // The RE2 source of a pattern's stand-in, or none.
  static std::optional<std::string> superset_source(const std::string& source);
  // The pattern's stand-in on ASCII text (made for any pattern without \G,
  // whatever its size), or null.
  const AsciiSuperset* superset() const { return superset_.get(); }
  // The search through the stand-in and the start filter, as the
  // highlighter makes it; `cursor` serves one line.
  SearchOutcome through_superset(std::string_view line, std::size_t from, std::size_t limit, SupersetCursor& cursor);

 private:
  static SearchOutcome outcome(int code, const re_registers* region);
  re_pattern_buffer* reg_ = nullptr;
  std::unique_ptr<PatternStart> start_;
  std::unique_ptr<AsciiSuperset> superset_;
  re_registers* region_ = nullptr;
  OnigMatchParamStruct* param_ = nullptr;
  OnigMatchParamStruct* attempt_param_ = nullptr;
};

}  // namespace zarvo::commands::renderer
