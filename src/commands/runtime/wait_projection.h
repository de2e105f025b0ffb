#pragma once
// A wait as the page sees it, with the choices it offers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zarvo::commands::runtime {

inline constexpr std::string_view kWaitProjectionKind = "wait_projection";
inline constexpr std::string_view kDefaultWaitMessage = "Run is waiting for external input.";

enum class WaitStatus { Pending, Resolved, Expired, Cancelled };
enum class WaitKind { ToolApproval, MemoryApproval, HumanReply, ChildRun, Unsupported };

struct WaitActionProjection {
  std::string id;
  std::string label;
  std::string action;
  std::optional<std::string> style;
  std::optional<json::Json> payload_schema;

  bool operator==(const WaitActionProjection&) const = default;
};

struct WaitProjection {
  std::string id;
  std::string kind;
  std::string wait_id;
  std::string run_id;
  std::string root_run_id;
  std::string thread_id;
  std::optional<std::string> target_run_id;
  std::optional<std::string> message_id;
  std::int64_t version = 0;
  WaitKind wait_kind = WaitKind::Unsupported;
  WaitStatus status = WaitStatus::Pending;
  std::string title;
  std::string message;
  std::vector<WaitActionProjection> actions;
  std::optional<json::Json> payload;
  bool blocking = true;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> resolved_at;

  bool operator==(const WaitProjection&) const = default;
};

// Result of `runtime_get_wait_projection`.
struct WaitProjectionResult {
  WaitProjection projection;
};

// ---- builder rules --------------------------------------------------------

// Stored kind and status texts; anything unknown maps to "unsupported" and
// "pending" rather than failing.
WaitKind wait_kind_from_stored(std::string_view stored_kind);
WaitStatus wait_status_from_stored(std::string_view stored_status);

// The buttons of a wait: approve and reject for approvals, reply for a
// reply, open_child for a child-run wait that names its child, none otherwise.
std::vector<WaitActionProjection> build_wait_actions(WaitKind kind, bool has_target_run);

// Heading and body: the wait's description when it has one, else
// "Waiting: <stored kind>" and the default message.
std::string wait_title(const std::optional<std::string>& description, std::string_view stored_kind);
std::string wait_message(const std::optional<std::string>& description);

}  // namespace zarvo::commands::runtime

namespace zarvo::json {

template <>
struct EnumNames<commands::runtime::WaitStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "resolved", "expired", "cancelled"};
};

template <>
struct EnumNames<commands::runtime::WaitKind> {
  static constexpr std::array<std::string_view, 5> names{"tool_approval", "memory_approval", "human_reply",
                                                         "child_run", "unsupported"};
};

template <>
struct Record<commands::runtime::WaitActionProjection> {
  using T = commands::runtime::WaitActionProjection;
  static constexpr auto layout = record<T>("WaitActionProjection",
      field("id", &T::id),
      field("label", &T::label),
      field("action", &T::action),
      field("style", &T::style),
      field("payloadSchema", &T::payload_schema));
};

template <>
struct Record<commands::runtime::WaitProjection> {
  using T = commands::runtime::WaitProjection;
  static constexpr auto layout = record<T>("WaitProjection",
      field("id", &T::id),
      field("kind", &T::kind),
      field("waitId", &T::wait_id),
      field("runId", &T::run_id),
      field("rootRunId", &T::root_run_id),
      field("threadId", &T::thread_id),
      field("targetRunId", &T::target_run_id),
      field("messageId", &T::message_id),
      field("version", &T::version),
      field("waitKind", &T::wait_kind),
      field("status", &T::status),
      field("title", &T::title),
      field("message", &T::message),
      field("actions", &T::actions),
      field("payload", &T::payload),
      field("blocking", &T::blocking),
      field("createdAt", &T::created_at),
      field("updatedAt", &T::updated_at),
      field("resolvedAt", &T::resolved_at));
};

template <>
struct Record<commands::runtime::WaitProjectionResult> {
  using T = commands::runtime::WaitProjectionResult;
  static constexpr auto layout = record<T>("WaitProjectionResult", field("projection", &T::projection));
};

}  // namespace zarvo::json
