#pragma once
// Which execution each tool call part of a thread's answers shows. Some
// services number their calls afresh in each answer, so one call id may name
// a call of several turns of a run, and of several runs. Each turn that
// calls tools stores one answer holding its calls and gives the calls'
// executions its number, so a run's n-th such answer is its turn n; a
// partial answer salvaged from a broken attempt stands for the turn it was
// cut from, which the retry makes again. A part takes the execution of its
// id that its own run made in its turn; where that turn made none, one that
// no answer's own turn made (the latest such calls taking the latest such
// executions); where none is left, it shows the call alone, under an id that
// no other block of the thread has.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/store/output_items.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::projection {

using store::OutputItemRecord;
using store::ToolExecutionRecord;

// What one call part shows: its execution; without one, the id of its block
// when the call's own id is another part's (none: the call's own id).
struct PairedCall {
  const ToolExecutionRecord* execution = nullptr;
  std::optional<std::string> block_id;
};

// Items and executions are viewed, not copied: they must outlive the pairing.
class CallPairing {
 public:
  // The message items whose rows are built, each run's in their order.
  void add_item(const OutputItemRecord& item);
  void add_executions(std::span<const ToolExecutionRecord> executions);
  // Pairs what was added; `taken` are block ids other rows of the thread
  // already show.
  void pair(const std::unordered_set<std::string>& taken);

  // The part at `part_index` of the item's content; none for a part that
  // is no tool call (or an item not added).
  const PairedCall* find(std::string_view item_id, std::size_t part_index) const;

 private:
  struct Part {
    const OutputItemRecord* item = nullptr;
    std::size_t index = 0;
    std::optional<std::string> call_id;
    std::int64_t turn = 0;
    PairedCall paired;
  };
  std::vector<Part> parts_;
  std::vector<const ToolExecutionRecord*> executions_;
  std::unordered_map<std::string_view, std::int64_t> turns_;  // answers holding calls, by run
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> by_item_;  // range in parts_
};

}  // namespace zarvo::runtime::projection
