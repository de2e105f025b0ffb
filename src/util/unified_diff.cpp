#include "util/unified_diff.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace zarvo::util {

namespace {

// Each line keeps its line feed, so a last line without one differs from the
// same text with one, as the marker line says.
std::vector<std::string_view> split_keep_newlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

enum class Op : std::uint8_t { Equal, Remove, Add };

// Edit steps that turn a[0..n) into b[0..m): Myers' greedy forward search,
// keeping each round's frontier for the walk back. Gives none when the
// number of edits passes `max_d`.
bool myers(const std::vector<int>& a, const std::vector<int>& b, long max_d, std::vector<Op>& out) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long offset = max_d + 1;
  std::vector<long> v(2 * offset + 1, 0);
  std::vector<std::vector<long>> trace;
  long found_d = -1;
  for (long d = 0; d <= max_d; ++d) {
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x;
      if (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) {
        x = v[offset + k + 1];
      } else {
        x = v[offset + k - 1] + 1;
      }
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
    if (found_d >= 0) break;
  }
  if (found_d < 0) return false;
  // Walk back through the frontiers, from (n, m) to (0, 0).
  std::vector<Op> reversed;
  long x = n;
  long y = m;
  for (long d = found_d; d > 0; --d) {
    const auto& prev = trace[d];  // frontier as round d found it, indexed k + d
    auto at = [&](long k) { return prev[k + d]; };
    long k = x - y;
    long prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    long prev_x = at(prev_k);
    long prev_y = prev_x - prev_k;
    while (x > prev_x + (prev_k == k - 1 ? 1 : 0) && y > prev_y + (prev_k == k + 1 ? 1 : 0)) {
      reversed.push_back(Op::Equal);
      --x;
      --y;
    }
    if (prev_k == k + 1) {
      reversed.push_back(Op::Add);
      --y;
    } else {
      reversed.push_back(Op::Remove);
      --x;
    }
  }
  while (x > 0 && y > 0) {
    reversed.push_back(Op::Equal);
    --x;
    --y;
  }
  out.assign(reversed.rbegin(), reversed.rend());
  return true;
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  if (!line.empty() && line.back() == '\n') {
    out.append(line);
  } else {
    out.append(line);
    out += "\n\\ No newline at end of file\n";
  }
}

std::string range_text(std::size_t start, std::size_t count) {
  // A side with no lines names the line before the hunk.
  if (count == 0) return fmt::format("{},0", start == 0 ? 0 : start - 1);
  if (count == 1) return fmt::format("{}", start);
  return fmt::format("{},{}", start, count);
}

constexpr std::size_t CONTEXT = 3;
// Edits searched at most; and at most this many steps of search work in all.
constexpr long MAX_EDITS = 4000;
constexpr long MAX_WORK = 40'000'000;

}  // namespace

std::string render_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path) {
  if (old_text == new_text) return "(no changes)";
  auto a = split_keep_newlines(old_text);
  auto b = split_keep_newlines(new_text);

  // Lines as small integers, so the search compares numbers.
  std::unordered_map<std::string_view, int> ids;
  auto to_ids = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> ia = to_ids(a);
  std::vector<int> ib = to_ids(b);

  std::size_t prefix = 0;
  while (prefix < ia.size() && prefix < ib.size() && ia[prefix] == ib[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < ia.size() - prefix && suffix < ib.size() - prefix &&
         ia[ia.size() - 1 - suffix] == ib[ib.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<int> mid_a(ia.begin() + prefix, ia.end() - suffix);
  std::vector<int> mid_b(ib.begin() + prefix, ib.end() - suffix);
  long span = static_cast<long>(mid_a.size() + mid_b.size());
  long max_d = std::min({span, MAX_EDITS, span > 0 ? MAX_WORK / span : MAX_EDITS});
  std::vector<Op> middle;
  if (!myers(mid_a, mid_b, max_d, middle)) {
    middle.assign(mid_a.size(), Op::Remove);
    middle.insert(middle.end(), mid_b.size(), Op::Add);
  }
  std::vector<Op> ops(prefix, Op::Equal);
  ops.insert(ops.end(), middle.begin(), middle.end());
  ops.insert(ops.end(), suffix, Op::Equal);

  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  // Positions (in old and new lines) where each step starts.
  std::vector<std::size_t> pos_a(ops.size() + 1);
  std::vector<std::size_t> pos_b(ops.size() + 1);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    pos_a[i + 1] = pos_a[i] + (ops[i] != Op::Add ? 1 : 0);
    pos_b[i + 1] = pos_b[i] + (ops[i] != Op::Remove ? 1 : 0);
  }
  std::size_t i = 0;
  while (i < ops.size()) {
    if (ops[i] == Op::Equal) {
      ++i;
      continue;
    }
    // A hunk: from CONTEXT lines before this change to CONTEXT lines after
    // the last change that lies within 2 * CONTEXT equal lines of the next.
    std::size_t begin = i >= CONTEXT ? i - CONTEXT : 0;
    std::size_t end = i;
    std::size_t last_change = i;
    for (std::size_t j = i; j < ops.size(); ++j) {
      if (ops[j] != Op::Equal) {
        last_change = j;
      } else if (j - last_change > 2 * CONTEXT) {
        break;
      }
    }
    end = std::min(ops.size(), last_change + 1 + CONTEXT);
    std::size_t count_a = pos_a[end] - pos_a[begin];
    std::size_t count_b = pos_b[end] - pos_b[begin];
    out += fmt::format("@@ -{} +{} @@\n", range_text(pos_a[begin] + 1, count_a), range_text(pos_b[begin] + 1, count_b));
    for (std::size_t j = begin; j < end; ++j) {
      switch (ops[j]) {
        case Op::Equal:
          append_line(out, ' ', a[pos_a[j]]);
          break;
        case Op::Remove:
          append_line(out, '-', a[pos_a[j]]);
          break;
        case Op::Add:
          append_line(out, '+', b[pos_b[j]]);
          break;
      }
    }
    i = end;
  }
  return out;
}

}  // namespace zarvo::util
