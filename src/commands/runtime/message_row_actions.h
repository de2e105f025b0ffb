#pragma once
// What the page may do with a message row: branch the thread from it,
// regenerate it, delete it, each naming the target it applies to.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::runtime {

struct UiMessageRowProjection;

enum class UiMessageRowActionTargetKind { OutputItem, Run, Turn };

struct UiMessageRowActionTarget {
  UiMessageRowActionTargetKind kind = UiMessageRowActionTargetKind::OutputItem;
  std::string id;

  bool operator==(const UiMessageRowActionTarget&) const = default;
};

struct UiMessageRowBranchAction {
  UiMessageRowActionTarget target;
  std::optional<bool> auto_continue;

  bool operator==(const UiMessageRowBranchAction&) const = default;
};

struct UiMessageRowRegenerateAction {
  UiMessageRowActionTarget target;

  bool operator==(const UiMessageRowRegenerateAction&) const = default;
};

struct UiMessageRowDeleteAction {
  UiMessageRowActionTarget target;

  bool operator==(const UiMessageRowDeleteAction&) const = default;
};

struct UiMessageRowActions {
  std::optional<UiMessageRowBranchAction> branch;
  std::optional<UiMessageRowRegenerateAction> regenerate;
  std::optional<UiMessageRowDeleteAction> del;  // "delete"

  bool operator==(const UiMessageRowActions&) const = default;
};

// ---- builder rules --------------------------------------------------------

// True when removing every row of `target` leaves rows that start with the
// user and alternate roles (or no rows at all).
bool delete_keeps_turns_alternating(const std::vector<UiMessageRowProjection>& rows,
                                    const UiMessageRowActionTarget& target);

// Gives the settled rows of a native thread their delete action: the first
// candidate target whose removal keeps the turns alternating. Rows in order.
// With `from`, only the rows from there on get theirs (the check still reads
// every row).
void assign_delete_actions(std::vector<UiMessageRowProjection>& rows, std::size_t from = 0);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::UiMessageRowActionTargetKind> {
  static constexpr std::array<std::string_view, 3> names{"output_item", "run", "turn"};
};

template <>
struct Record<commands::runtime::UiMessageRowActionTarget> {
  using T = commands::runtime::UiMessageRowActionTarget;
  static constexpr auto layout = record<T>("UiMessageRowActionTarget",
      field("kind", &T::kind),
      field("id", &T::id));
};

template <>
struct Record<commands::runtime::UiMessageRowBranchAction> {
  using T = commands::runtime::UiMessageRowBranchAction;
  static constexpr auto layout = record<T>("UiMessageRowBranchAction",
      field("target", &T::target),
      field("autoContinue", &T::auto_continue));
};

template <>
struct Record<commands::runtime::UiMessageRowRegenerateAction> {
  using T = commands::runtime::UiMessageRowRegenerateAction;
  static constexpr auto layout = record<T>("UiMessageRowRegenerateAction", field("target", &T::target));
};

template <>
struct Record<commands::runtime::UiMessageRowDeleteAction> {
  using T = commands::runtime::UiMessageRowDeleteAction;
  static constexpr auto layout = record<T>("UiMessageRowDeleteAction", field("target", &T::target));
};

template <>
struct Record<commands::runtime::UiMessageRowActions> {
  using T = commands::runtime::UiMessageRowActions;
  static constexpr auto layout = record<T>("UiMessageRowActions",
      field("branch", &T::branch),
      field("regenerate", &T::regenerate),
      field("delete", &T::del));
};

}  // namespace zarvo::json
