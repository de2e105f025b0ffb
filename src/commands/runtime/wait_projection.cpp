/*
 * Turns a wait's stored kind, status and description into the enums, buttons and texts of its
 * projection. The functions share no state and none reports an error: input they don't recognise
 * falls back to a default.
 */
#include "commands/runtime/wait_projection.h"

namespace zarvo::commands::runtime {

WaitKind wait_kind_from_stored(std::string_view stored_kind) {
  if (auto kind = json::enum_from_name<WaitKind>(stored_kind)) return *kind;
  // A stored "foo" lands here and so gets no buttons, yet wait_title, given the stored text rather
  // than the enum, still shows "Waiting: foo".
  return WaitKind::Unsupported;
}

WaitStatus wait_status_from_stored(std::string_view stored_status) {
  if (auto status = json::enum_from_name<WaitStatus>(stored_status)) return *status;
  return WaitStatus::Pending;
}

std::vector<WaitActionProjection> build_wait_actions(WaitKind kind, bool has_target_run) {
  auto action = [](std::string_view id, std::string_view label, std::string_view style,
                   std::optional<json::Json> schema = std::nullopt) {
    // The id is written twice, as the button's id and as its action, so the two are equal for
    // every button built here.
    return WaitActionProjection{std::string(id), std::string(label), std::string(id), std::string(style),
                                std::move(schema)};
  };
  switch (kind) {
    case WaitKind::ToolApproval:
    case WaitKind::MemoryApproval:
      return {action("approve", "Approve", "primary"), action("reject", "Reject", "danger")};
    case WaitKind::HumanReply:
      return {action("reply", "Reply", "primary", json::Json{{"type", "object"}})};
    case WaitKind::ChildRun:
      if (has_target_run) return {action("open_child", "Open Child", "secondary")};
      return {};
    case WaitKind::Unsupported:
      return {};
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string wait_title(const std::optional<std::string>& description, std::string_view stored_kind) {
  // Tests presence, not content: an empty description gives an empty title.
  if (description) return *description;
  return "Waiting: " + std::string(stored_kind);
}

std::string wait_message(const std::optional<std::string>& description) {
  return description ? *description : std::string(kDefaultWaitMessage);
}

}  // namespace zarvo::commands::runtime
