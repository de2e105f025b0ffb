#pragma once
// A chat over the local HTTP API: the run is prepared and started in the
// runtime, then followed through the projection events the page also gets.
// The follower turns successive projections into stream events ("text",
// tool starts and results, the wait, the end) and into one outcome.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "commands/runtime/run_projection.h"
#include "commands/runtime/thread_projection.h"
#include "commands/runtime/wait_projection.h"

namespace zarvo::api {

struct ApiWaitInfo {
  std::string wait_id;
  std::string run_id;
  std::string kind;
  std::string title;
  std::string message;
};

struct ApiRunOutcome {
  std::string thread_id;
  std::string content;
  std::string status;  // "completed" or "waiting"
  std::optional<ApiWaitInfo> wait;
};
using ApiRunResult = std::expected<ApiRunOutcome, std::string>;

// The events, as compact JSON ("type" first).
std::string start_event(std::string_view thread_id, std::string_view message_id);
std::string thread_info_event(std::string_view thread_id);
std::string text_event(std::string_view delta);
std::string tool_call_start_event(std::string_view id, std::string_view name);
std::string tool_call_result_event(std::string_view id, std::string_view name, const json::Json& result, bool is_error);
std::string complete_event();
std::string wait_required_event(const ApiWaitInfo& wait);
std::string error_event(std::string_view message, std::optional<std::string_view> code);
// One Server-Sent-Events frame carrying `event_json`.
std::string sse_frame(std::string_view event_json);
// The JSON answer of a chat that was not streamed.
std::string api_chat_response(const ApiRunOutcome& outcome, std::string_view message_id);

// An output that parses as JSON is that value; any other text a JSON string.
json::Json tool_output_to_json(const std::optional<std::string>& output);

// The newest thread and run projections of one chat, waiting for its
// follower. A delivery replaces what waited before it (every projection is
// whole), so a follower held back by a slow reader never loses the latest
// state, the run's end among them. Not locked: its chat guards it.
class ApiProjectionSlots {
 public:
  // From the projection events, newest last.
  void deliver(commands::runtime::ThreadProjection thread);
  void deliver(commands::runtime::RunProjection run);
  // Where the run stood when the listeners were set up. Taken only while no
  // event of its kind has come: an event is newer, also after the follower
  // has taken it (an older text after a newer one would read as rewritten).
  void seed(std::optional<commands::runtime::ThreadProjection> thread,
            std::optional<commands::runtime::RunProjection> run);

  struct Taken {
    std::optional<commands::runtime::ThreadProjection> thread;
    std::optional<commands::runtime::RunProjection> run;
    bool empty() const { return !thread && !run; }
  };
  Taken take();
  void clear();

 private:
  std::optional<commands::runtime::ThreadProjection> thread_;
  std::optional<commands::runtime::RunProjection> run_;
  bool thread_delivered_ = false;
  bool run_delivered_ = false;
};

class ApiRunFollower {
 public:
  // Sends one event; false when nobody reads any more. Empty: a chat that
  // was not streamed, which only wants the outcome.
  using Send = std::function<bool(std::string event_json)>;
  using LoadThread = std::function<std::expected<commands::runtime::ThreadProjection, std::string>(std::string_view)>;
  using LoadWait = std::function<std::expected<commands::runtime::WaitProjection, std::string>(std::string_view)>;

  // The loaders default to the runtime's projection builders.
  ApiRunFollower(std::string run_id, std::string thread_id, Send send, LoadThread load_thread = {},
                 LoadWait load_wait = {});

  // The text and tool events that `projection` adds; an error when a send failed.
  std::expected<void, std::string> emit_run_message_progress(const commands::runtime::ThreadProjection& projection);
  // None while the run goes on; the outcome once it ended or stopped on a
  // wait that the client must answer.
  std::optional<ApiRunResult> on_run(const commands::runtime::RunProjection& run);

  const std::string& text() const { return text_; }

 private:
  bool send(std::string event);
  // Loads the thread and sends what it adds, before the closing event.
  std::expected<void, std::string> flush();
  ApiRunOutcome success(std::string status, std::optional<ApiWaitInfo> wait) const;

  std::string run_id_;
  std::string thread_id_;
  Send send_;
  LoadThread load_thread_;
  LoadWait load_wait_;
  std::string text_;
  std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>> seen_tools_;
};

}  // namespace zarvo::api
