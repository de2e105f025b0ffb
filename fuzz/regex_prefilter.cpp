// A highlighting pattern's start filter, read from grammar files we are given:
// any source must be analysed in bounded time without crashing, and where it
// gives a filter, searching through it must find what Oniguruma's own search
// finds on the same text (whenever that search finishes). The pattern with
// its groups past the first made non-capturing must compile where the
// pattern does and find the same match with the same first group. Where the
// pattern gets a stand-in for ASCII text, searching through it must find
// what the plain search finds too. Where the pattern has a JIT form, it must
// find on ASCII text what Oniguruma finds, with the same groups, wherever
// neither gives up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/renderer/jit_pattern.h"
#include "commands/renderer/oniguruma_library.h"
#include "commands/renderer/regex_prefilter.h"
#include "commands/renderer/regex_superset.h"
#include "util/utf8.h"

namespace {

using namespace zarvo::commands::renderer;

struct Search {
  int code = ONIG_MISMATCH;
  std::string groups;
};

std::string groups_of(const OnigRegion* region) {
  std::string out;
  for (int g = 0; g < region->num_regs; ++g) out += std::to_string(region->beg[g]) + "," + std::to_string(region->end[g]) + ";";
  return out;
}

OnigRegex compiled(const OnigurumaLibrary& onig, const std::string& source) {
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
  if (onig.compile(&reg, p, p + source.size(), ONIG_OPTION_CAPTURE_GROUP, onig.utf8, onig.syntax, &info) != ONIG_NORMAL) {
    return nullptr;
  }
  return reg;
}

// Match parameters under the highlighter's retry limits for a search.
OnigMatchParam* highlighter_param(const OnigurumaLibrary& onig) {
  OnigMatchParam* param = onig.match_param_new();
  onig.match_param_init(param);
  onig.set_retry_limit_in_match(param, 100000);
  onig.set_retry_limit_in_search(param, 1000000);
  return param;
}

// The first match and its first group, or the search's failure.
std::string first_group(const OnigurumaLibrary& onig, OnigRegex reg, const std::string& text) {
  OnigRegion* region = onig.region_new();
  OnigMatchParam* param = highlighter_param(onig);
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  int r = onig.search(reg, s, s + text.size(), s, s + text.size(), region, ONIG_OPTION_NONE, param);
  std::string out = std::to_string(r);
  for (int g = 0; r >= 0 && g < region->num_regs && g < 2; ++g) {
    out += ";" + std::to_string(region->beg[g]) + "," + std::to_string(region->end[g]);
  }
  onig.region_free(region, 1);
  onig.match_param_free(param);
  return out;
}

void check_unread_groups(const OnigurumaLibrary& onig, const std::string& source, const std::string& text) {
  const std::string fewer_source = without_unread_groups(source, 1);
  if (fewer_source == source) return;
  OnigRegex whole = compiled(onig, source);
  if (!whole) return;
  OnigRegex fewer = compiled(onig, fewer_source);
  if (!fewer) std::abort();
  std::string expected = first_group(onig, whole, text), got = first_group(onig, fewer, text);
  // A search that gave up (either way) has nothing to agree with.
  if (std::stoi(expected) >= ONIG_MISMATCH && std::stoi(got) >= ONIG_MISMATCH && expected != got) std::abort();
  onig.free_regex(whole);
  onig.free_regex(fewer);
}

void check_superset(const OnigurumaLibrary& onig, const std::string& source, std::string text) {
  if (source.find("\\G") != std::string::npos) return;  // never given one: \G holds where a search begins
  auto superset = AsciiSuperset::build(source, onig, 0);
  if (!superset) return;
  OnigRegex reg = compiled(onig, source);
  if (!reg) return;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  OnigRegion* region = onig.region_new();
  OnigMatchParam* param = highlighter_param(onig);
  OnigMatchParam* attempt_param = onig.match_param_new();
  onig.match_param_init(attempt_param);
  onig.set_retry_limit_in_match(attempt_param, 1000000 / StartFilter::MAX_ATTEMPTS);
  onig.set_retry_limit_in_search(attempt_param, 1000000 / StartFilter::MAX_ATTEMPTS);
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  auto plain_from = [&](std::size_t at) {
    return onig.search(reg, s, s + text.size(), s + at, s + text.size(), region, ONIG_OPTION_NONE, param);
  };
  SupersetCursor cursor;
  for (std::size_t from : {std::size_t{0}, text.size() / 3, text.size() / 2, text.size()}) {
    onig.region_clear(region);
    int plain = plain_from(from);
    if (plain < ONIG_MISMATCH) continue;  // gave up: nothing to agree with
    std::string plain_groups = plain >= 0 ? groups_of(region) : "";
    int got = superset_search(onig, reg, *superset, cursor, nullptr, text, from, text.size(), region, attempt_param,
                              plain_from);
    if (got != plain || (plain >= 0 && groups_of(region) != plain_groups)) std::abort();
  }
  onig.region_free(region, 1);
  onig.match_param_free(param);
  onig.match_param_free(attempt_param);
  onig.free_regex(reg);
}

void check_jit(const OnigurumaLibrary& onig, const std::string& source, const std::string& text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
  auto jit = JitPattern::compile(source);
  if (!jit) return;
  OnigRegex reg = compiled(onig, source);
  if (!reg) return;  // the highlighter never searches such a pattern
  OnigRegion* region = onig.region_new();
  OnigMatchParam* param = highlighter_param(onig);
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  std::vector<std::pair<int, int>> groups;
  for (std::size_t from : {std::size_t{0}, text.size() / 3, text.size() / 2, text.size()}) {
    for (std::size_t limit : {text.size(), std::max(from, text.size() * 3 / 4)}) {
      int plain = onig.search(reg, s, s + limit, s + from, s + limit, region, ONIG_OPTION_NONE, param);
      auto got = jit->search(text, from, limit, groups);
      if (plain < ONIG_MISMATCH || got == JitPattern::Result::Failed) continue;
      if ((plain >= 0) != (got == JitPattern::Result::Matched)) std::abort();
      if (plain < 0) continue;
      std::string ours;
      for (auto [b, e] : groups) ours += std::to_string(b) + "," + std::to_string(e) + ";";
      if (ours != groups_of(region)) std::abort();
    }
  }
  onig.region_free(region, 1);
  onig.match_param_free(param);
  onig.free_regex(reg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pattern, then (after a NUL) the text it is searched in.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string source(input.substr(0, cut));
  std::string text(cut == std::string_view::npos ? "a-b color: as select(x) SELECT ss ß ſ K\n" : input.substr(cut + 1));
  const OnigurumaLibrary* onig = oniguruma();
  if (!onig || !zarvo::util::is_valid_utf8(source) || !zarvo::util::is_valid_utf8(text)) return 0;
  check_unread_groups(*onig, source, text);
  check_superset(*onig, source, text);
  check_jit(*onig, source, text);
  auto filter = analyse_pattern_start(source);
  if (!filter) return 0;
  auto start = PatternStart::prepare(source, *onig, ONIG_OPTION_CAPTURE_GROUP);
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
  if (onig->compile(&reg, p, p + source.size(), ONIG_OPTION_CAPTURE_GROUP, onig->utf8, onig->syntax, &info) != ONIG_NORMAL)
    return 0;
  OnigRegion* region = onig->region_new();
  OnigMatchParam* param = highlighter_param(*onig);
  // Each place tried alone under the highlighter's share of the search's retries.
  OnigMatchParam* attempt_param = onig->match_param_new();
  onig->match_param_init(attempt_param);
  onig->set_retry_limit_in_match(attempt_param, 1000000 / StartFilter::MAX_ATTEMPTS);
  onig->set_retry_limit_in_search(attempt_param, 1000000 / StartFilter::MAX_ATTEMPTS);
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  std::size_t middle = text.size() / 2;
  while (middle > 0 && (static_cast<unsigned char>(text[middle]) & 0xC0) == 0x80) --middle;
  // From the start, the middle, and the end (where an empty match can be).
  for (std::size_t from : {std::size_t{0}, middle, text.size()}) {
    onig->region_clear(region);
    int plain = onig->search(reg, s, s + text.size(), s + from, s + text.size(), region, ONIG_OPTION_NONE, param);
    if (plain < ONIG_MISMATCH) continue;  // gave up: nothing to agree with
    std::string plain_groups = plain >= 0 ? groups_of(region) : "";
    int got = start->search(reg, text, from, text.size(), region, param, attempt_param);
    if (got != plain || (plain >= 0 && groups_of(region) != plain_groups)) std::abort();
  }
  onig->region_free(region, 1);
  onig->match_param_free(param);
  onig->match_param_free(attempt_param);
  start.reset();
  onig->free_regex(reg);
  return 0;
}
