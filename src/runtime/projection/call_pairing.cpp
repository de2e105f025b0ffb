/*
 * Matches the tool call parts of a thread's message items with their executions. Items and
 * executions are gathered first, `pair` then writes a result into each part it can match, and
 * `find` reads that result by item and content index. `pair` works through pointers and views into
 * `parts_`, so no item may be added while it runs, and the order in which items were added decides
 * the turn numbers.
 */
#include "runtime/projection/call_pairing.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "runtime/projection/content_text.h"
#include "runtime/projection/tool_blocks.h"

namespace zarvo::runtime::projection {
namespace {

// One call id of one run: its parts and executions, each in their order.
struct CallGroup {
  // `paired` and `turns` run in parallel: `turns[i]` is the turn of the part whose result is
  // `paired[i]`, so both must be appended together.
  std::vector<const ToolExecutionRecord*> executions;
  std::vector<PairedCall*> paired;
  std::vector<std::int64_t> turns;
};

}  // namespace

void CallPairing::add_item(const OutputItemRecord& item) {
  if (item.type != "message" || !item.content) return;
  const ContentPartsView view(*item.content);
  const auto& parts = view.parts();
  const std::size_t first = parts_.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_tool_call_part(*parts[i])) continue;
    auto& part = parts_.emplace_back();
    part.item = &item;
    part.index = i;
    part.call_id = tool_call_part_id(*parts[i]);
  }
  // An item without call parts uses up no turn number and gets no range in `by_item_`.
  if (parts_.size() == first) return;
  std::int64_t turn = 0;
  if (item.role == "assistant") {
    // An interrupted answer takes the next number without storing it. After two stored answers it
    // gets 3, and so does the complete answer that follows it. Items of other roles keep turn 0.
    auto& stored = turns_[item.run_id];
    turn = store::is_interrupted_output_item(item) ? stored + 1 : ++stored;
  }
  for (std::size_t i = first; i < parts_.size(); ++i) parts_[i].turn = turn;
  by_item_[item.id] = {first, parts_.size()};
}

void CallPairing::add_executions(std::span<const ToolExecutionRecord> executions) {
  for (const auto& e : executions) {
    if (e.call_id) executions_.push_back(&e);
  }
}

void CallPairing::pair(const std::unordered_set<std::string>& taken) {
  // Keyed by run, then call id; the parts no longer move, so their ids may
  // be viewed.
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, CallGroup>> groups;
  for (const auto* e : executions_) groups[e->run_id][*e->call_id].executions.push_back(e);
  for (auto& part : parts_) {
    if (!part.call_id) continue;
    auto& group = groups[part.item->run_id][*part.call_id];
    group.paired.push_back(&part.paired);
    group.turns.push_back(part.turn);
  }
  for (auto& [run, calls] : groups) {
    for (auto& [call, group] : calls) {
      if (group.paired.empty() || group.executions.empty()) continue;
      auto claimed = [&](std::int64_t turn) {
        return std::find(group.turns.begin(), group.turns.end(), turn) != group.turns.end();
      };
      std::vector<PairedCall*> left;
      for (std::size_t i = 0; i < group.paired.size(); ++i) {
        // Walked backwards, so that the execution added last wins when several share a turn.
        for (auto e = group.executions.rbegin(); e != group.executions.rend(); ++e) {
          if ((*e)->turn == group.turns[i]) {
            group.paired[i]->execution = *e;
            break;
          }
        }
        if (!group.paired[i]->execution) left.push_back(group.paired[i]);
      }
      std::vector<const ToolExecutionRecord*> spare;
      // An execution whose turn one of the parts has is never spare, even if another execution of
      // that turn was taken.
      for (const auto* e : group.executions) {
        if (!claimed(e->turn)) spare.push_back(e);
      }
      // The latest calls left take the latest spare executions.
      const auto skip = static_cast<std::ptrdiff_t>(left.size()) - static_cast<std::ptrdiff_t>(spare.size());
      // With three calls left and two spare executions `skip` is 1, so the first call stays alone;
      // with one call and three executions `skip` is -2 and the call takes the third.
      for (std::size_t i = 0; i < left.size(); ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i) - skip;
        if (at >= 0) left[i]->execution = spare[static_cast<std::size_t>(at)];
      }
    }
  }
  // A call shown alone keeps the id its call id gives it when it is the
  // first such part of the thread; later ones add their item and place, so
  // no block's id changes as the thread grows.
  std::unordered_map<std::string_view, std::vector<Part*>> alone;
  // Grouped by call id across all runs, because the plain block id holds nothing but the call id.
  for (auto& part : parts_) {
    if (part.call_id && !part.paired.execution) alone[*part.call_id].push_back(&part);
  }
  auto earlier = [](const Part* a, const Part* b) {
    return std::tie(a->item->created_at, a->item->sequence, a->item->id, a->index) <
           std::tie(b->item->created_at, b->item->sequence, b->item->id, b->index);
  };
  for (auto& [call, parts] : alone) {
    const bool free = !taken.contains(fmt::format("tool_interaction:call:{}", call));
    if (free && parts.size() < 2) continue;
    // When another row already shows the plain id, `first` is null and every part gets the long
    // form, such as "tool_interaction:call:c1:item7:0".
    const Part* first = free ? *std::min_element(parts.begin(), parts.end(), earlier) : nullptr;
    for (Part* part : parts) {
      if (part != first) part->paired.block_id = fmt::format("tool_interaction:call:{}:{}:{}", call, part->item->id, part->index);
    }
  }
}

const PairedCall* CallPairing::find(std::string_view item_id, std::size_t part_index) const {
  auto it = by_item_.find(item_id);
  if (it == by_item_.end()) return nullptr;
  // The range holds call parts only, so their content indexes may have gaps and must be compared.
  for (std::size_t i = it->second.first; i < it->second.second; ++i) {
    if (parts_[i].index == part_index) return &parts_[i].paired;
  }
  return nullptr;
}

}  // namespace zarvo::runtime::projection
