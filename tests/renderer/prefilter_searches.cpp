#include "prefilter_searches.h"

#include "commands/renderer/oniguruma_library.h"

namespace zarvo::commands::renderer {

PatternSearches::PatternSearches(const std::string& source, unsigned long attempt_limit) {
  const OnigurumaLibrary* onig = oniguruma();
  if (!onig) return;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
  if (onig->compile(&reg_, p, p + source.size(), ONIG_OPTION_CAPTURE_GROUP, onig->utf8, onig->syntax, &info) !=
      ONIG_NORMAL) {
    // compiled() and the destructor go by this pointer alone, so it must be null after a failed
    // compile, whatever the call left in it.
    reg_ = nullptr;
    return;
  }
  start_ = PatternStart::prepare(source, *onig, ONIG_OPTION_CAPTURE_GROUP);
  if (source.find("\\G") == std::string::npos) superset_ = AsciiSuperset::build(source, *onig, 0);
  region_ = onig->region_new();
  param_ = onig->match_param_new();
  onig->match_param_init(param_);
  // The highlighter's limits.
  onig->set_retry_limit_in_match(param_, 100000);
  onig->set_retry_limit_in_search(param_, 1000000);
  // A second set of limits for trying a single place, so that one costly place cannot use up the
  // retries meant for the whole search.
  attempt_param_ = onig->match_param_new();
  onig->match_param_init(attempt_param_);
  onig->set_retry_limit_in_match(attempt_param_, attempt_limit);
  onig->set_retry_limit_in_search(attempt_param_, attempt_limit);
}

PatternSearches::~PatternSearches() {
  // A null regex means the constructor returned before allocating anything else.
  if (!reg_) return;
  const OnigurumaLibrary* onig = oniguruma();
  // Left to themselves, these members would be destroyed after this body, when the regex is
  // already freed.
  start_.reset();
  superset_.reset();
  onig->free_regex(reg_);
  onig->region_free(region_, 1);
  onig->match_param_free(param_);
  onig->match_param_free(attempt_param_);
}

SearchOutcome PatternSearches::outcome(int code, const re_registers* region) {
  SearchOutcome out{code, {}};
  // A negative code is no match or an error, and the groups then stay empty. Otherwise group 0 is
  // the whole match, and a group that took no part is -1, -1.
  if (code >= 0) {
    for (int g = 0; g < region->num_regs; ++g) out.groups.emplace_back(region->beg[g], region->end[g]);
  }
  return out;
}

SearchOutcome PatternSearches::plain(std::string_view line, std::size_t from, std::size_t limit) {
  const OnigurumaLibrary* onig = oniguruma();
  const auto* s = reinterpret_cast<const OnigUChar*>(line.data());
  onig->region_clear(region_);
  // `limit` serves as the end of the text, so "$" and lookahead see nothing beyond it, while
  // lookbehind can still read before `from`. With "abcdef", from 2 and limit 4, the search starts
  // at "c" in "abcd".
  return outcome(onig->search(reg_, s, s + limit, s + from, s + limit, region_, ONIG_OPTION_NONE, param_), region_);
}

SearchOutcome PatternSearches::filtered(std::string_view line, std::size_t from, std::size_t limit) {
  // Needs a start filter: check start() for null first.
  return outcome(start_->search(reg_, line, from, limit, region_, param_, attempt_param_), region_);
}

SearchOutcome PatternSearches::place_by_place(std::string_view line, std::size_t from, std::size_t limit) {
  return outcome(start_->search(reg_, line, from, limit, region_, param_, attempt_param_, true), region_);
}

SearchOutcome PatternSearches::filtered_in_region_of(const PatternSearches& other, std::string_view line,
                                                     std::size_t from, std::size_t limit) {
  // Writes into the other object's region even though `other` is const, since only the pointer is
  // const there. `other` must have compiled.
  return outcome(start_->search(reg_, line, from, limit, other.region_, param_, attempt_param_), other.region_);
}

std::optional<std::string> PatternSearches::superset_source(const std::string& source) {
  const OnigurumaLibrary* onig = oniguruma();
  return onig ? ascii_superset_source(source, *onig) : std::nullopt;
}

SearchOutcome PatternSearches::through_superset(std::string_view line, std::size_t from, std::size_t limit,
                                                SupersetCursor& cursor) {
  const OnigurumaLibrary* onig = oniguruma();
  const auto* s = reinterpret_cast<const OnigUChar*>(line.data());
  const StartFilter* filter = start_ ? start_->filter_for(line, limit) : nullptr;
  auto plain_from = [&](std::size_t at) {
    return start_ ? start_->search(reg_, line, at, limit, region_, param_, attempt_param_)
                  : onig->search(reg_, s, s + limit, s + at, s + limit, region_, ONIG_OPTION_NONE, param_);
  };
  return outcome(superset_search(*onig, reg_, *superset_, cursor, filter, line, from, limit, region_, attempt_param_,
                                 plain_from),
                 region_);
}

}  // namespace zarvo::commands::renderer
