/*
 * Turns the projections of a thread and a run into the JSON events of a streamed chat, and into
 * the outcome that the plain response is built from. The follower keeps what it has already
 * reported, the text so far and the last state of each tool block, so a newer projection yields
 * only the difference. A run that waits or has ended first triggers a fresh load of the thread, so
 * the remaining text and tool events go out before the closing event. The slots hold the latest
 * thread and run projections until they are taken.
 */
#include "api/api_chat.h"

#include "json/members.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "runtime/projection/run_views.h"
#include "runtime/projection/thread_projection.h"

namespace zarvo::api {

namespace cr = commands::runtime;

namespace {

// Begins with a comma, so the object in `out` must already hold a member. The value is escaped but
// the key is written as it is, so keys must be plain literals.
void add_text(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  json::append_quoted(out, value);
}

// Leaves the object open: the caller appends its members and the closing brace.
std::string event_head(std::string_view type) {
  std::string out = "{\"type\":";
  json::append_quoted(out, type);
  return out;
}

std::string wait_info_json(const ApiWaitInfo& wait) {
  std::string out = "{\"waitId\":";
  json::append_quoted(out, wait.wait_id);
  add_text(out, "runId", wait.run_id);
  add_text(out, "kind", wait.kind);
  add_text(out, "title", wait.title);
  add_text(out, "message", wait.message);
  out += "}";
  return out;
}

// The pointer refers into `object`, so it is good only while that value lives unchanged. A missing
// member and one of another type both give null.
const std::string* string_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Copies of a block's members; a missing output and a null one both end up as nullopt.
struct ToolBlock {
  std::string id;
  std::string name;
  std::string status;
  std::optional<std::string> output;
};

// A block of a row that reads as a tool interaction; anything else is skipped.
std::optional<ToolBlock> read_tool_block(const json::Json& block) {
  if (!block.is_object()) return std::nullopt;
  const auto* id = string_member(block, "id");
  const auto* type = string_member(block, "type");
  const auto* name = string_member(block, "name");
  const auto* status = string_member(block, "status");
  if (!id || !type || !name || !status || *type != "tool_interaction") return std::nullopt;
  ToolBlock out{*id, *name, *status, std::nullopt};
  if (auto it = block.find("output"); it != block.end() && !it->is_null()) {
    // An output of another type rejects the whole block, so it causes neither a start nor a result
    // event.
    if (!it->is_string()) return std::nullopt;
    out.output = it->get<std::string>();
  }
  return out;
}

// What the answer says: the row's text blocks, in order. The row's own
// "text" is its search text, which also holds the inputs and results of
// its tool calls (a stored memory's content among them): none of that is
// part of the answer a client gets.
std::string answer_text(const cr::UiMessageRowProjection& row) {
  std::string out;
  for (const auto& block : row.blocks) {
    if (json::string_or_empty(block, "type") != "text") continue;
    const std::string* content = json::find_string(block, "content");
    if (!content || content->empty()) continue;
    // The blank line goes only between texts: "A", a tool block and "B" give "A\n\nB".
    if (!out.empty()) out += "\n\n";
    out += *content;
  }
  return out;
}

// A row without a run id belongs to no run, so it never matches.
bool is_run_row(const cr::UiMessageRowProjection& row, std::string_view run_id) {
  return row.role == "assistant" && row.run_id && *row.run_id == run_id;
}

}  // namespace

std::string start_event(std::string_view thread_id, std::string_view message_id) {
  auto out = event_head("start");
  add_text(out, "thread_id", thread_id);
  add_text(out, "message_id", message_id);
  return out + "}";
}

std::string thread_info_event(std::string_view thread_id) {
  auto out = event_head("thread_info");
  add_text(out, "thread_id", thread_id);
  return out + "}";
}

std::string text_event(std::string_view delta) {
  auto out = event_head("text");
  add_text(out, "delta", delta);
  return out + "}";
}

std::string tool_call_start_event(std::string_view id, std::string_view name) {
  auto out = event_head("tool_call_start");
  add_text(out, "id", id);
  add_text(out, "name", name);
  return out + "}";
}

// `result` is embedded as JSON rather than as quoted text, so a client reads an object or a number
// directly.
std::string tool_call_result_event(std::string_view id, std::string_view name, const json::Json& result,
                                   bool is_error) {
  auto out = event_head("tool_call_result");
  add_text(out, "id", id);
  add_text(out, "name", name);
  out += ",\"result\":";
  json::append_dump(out, result);
  out += is_error ? ",\"is_error\":true}" : ",\"is_error\":false}";
  return out;
}

std::string complete_event() { return R"({"type":"complete"})"; }

std::string wait_required_event(const ApiWaitInfo& wait) {
  return event_head("wait_required") + ",\"wait\":" + wait_info_json(wait) + "}";
}

std::string error_event(std::string_view message, std::optional<std::string_view> code) {
  auto out = event_head("error");
  add_text(out, "message", message);
  if (code) {
    add_text(out, "code", *code);
  } else {
    // The member is written even without a code, so the event has the same shape either way.
    out += ",\"code\":null";
  }
  return out + "}";
}

std::string sse_frame(std::string_view event_json) {
  std::string out;
  // The 8 extra bytes are "data: " (6) and the two closing line feeds, exact for an event on one
  // line.
  out.reserve(event_json.size() + 8);
  // Compact JSON holds no line feed, but a frame must never be cut short by one.
  for (std::size_t start = 0;;) {
    // Each line gets its own "data: " field: "a\nb" becomes "data: a\ndata: b\n\n". The empty line
    // at the end is what completes an event in the SSE format.
    auto end = event_json.find('\n', start);
    out += "data: ";
    out += event_json.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

std::string api_chat_response(const ApiRunOutcome& outcome, std::string_view message_id) {
  std::string out = "{\"threadId\":";
  json::append_quoted(out, outcome.thread_id);
  add_text(out, "messageId", message_id);
  add_text(out, "content", outcome.content);
  add_text(out, "status", outcome.status);
  if (outcome.status == "waiting" && outcome.wait) out += ",\"wait\":" + wait_info_json(*outcome.wait);
  return out + "}";
}

// Output that parses as JSON is passed on as that value, anything else as a string: `42` becomes a
// number, `done` stays text. No output gives null.
json::Json tool_output_to_json(const std::optional<std::string>& output) {
  if (!output) return nullptr;
  auto parsed = json::parse(*output);
  if (parsed) return std::move(*parsed);
  return *output;
}

// A second delivery before `take` replaces the first, so only the newest projection is kept. The
// flag stays set from here on and makes `seed` leave this slot alone.
void ApiProjectionSlots::deliver(cr::ThreadProjection thread) {
  thread_ = std::move(thread);
  thread_delivered_ = true;
}

void ApiProjectionSlots::deliver(cr::RunProjection run) {
  run_ = std::move(run);
  run_delivered_ = true;
}

// Fills a slot only if nothing was ever delivered to it, so a projection loaded at the start
// cannot overwrite a newer delivered one. The two slots are decided separately, and seeding sets
// no flag.
void ApiProjectionSlots::seed(std::optional<cr::ThreadProjection> thread, std::optional<cr::RunProjection> run) {
  if (thread && !thread_delivered_) thread_ = std::move(thread);
  if (run && !run_delivered_) run_ = std::move(run);
}

ApiProjectionSlots::Taken ApiProjectionSlots::take() {
  // Moving out of an optional leaves it engaged, so the exchange is what empties the slots and
  // keeps a projection from being taken twice.
  return Taken{std::exchange(thread_, std::nullopt), std::exchange(run_, std::nullopt)};
}

// The delivered flags stay, so a late `seed` still cannot fill a slot that had a delivery.
void ApiProjectionSlots::clear() {
  thread_.reset();
  run_.reset();
}

ApiRunFollower::ApiRunFollower(std::string run_id, std::string thread_id, Send send, LoadThread load_thread,
                               LoadWait load_wait)
    : run_id_(std::move(run_id)),
      thread_id_(std::move(thread_id)),
      send_(std::move(send)),
      load_thread_(std::move(load_thread)),
      load_wait_(std::move(load_wait)) {
  // Only the loaders get a default; an empty `send_` is kept and means that nobody listens.
  if (!load_thread_) load_thread_ = [](std::string_view id) { return runtime::projection::build_thread_projection(id); };
  if (!load_wait_) load_wait_ = [](std::string_view id) { return runtime::projection::build_wait_projection(id); };
}

// Without a listener this counts as sent, so following goes on and still collects the text for the
// outcome.
bool ApiRunFollower::send(std::string event) { return !send_ || send_(std::move(event)); }

std::expected<void, std::string> ApiRunFollower::emit_run_message_progress(const cr::ThreadProjection& projection) {
  std::string text;
  for (const auto& row : projection.rows) {
    // Rows are joined without a separator; blank lines come only from blocks within one row.
    if (is_run_row(row, run_id_)) text += answer_text(row);
  }
  if (!text.empty() && text != text_) {
    std::string_view delta = text;
    // With "Hel" already sent, "Hello" sends just "lo". Text that no longer starts with what was
    // sent goes out whole.
    if (text.starts_with(text_)) delta.remove_prefix(text_.size());
    if (send_ && !delta.empty() && !send(text_event(delta))) {
      return std::unexpected(std::string("failed to send text stream event: channel closed"));
    }
    // `delta` points into `text`, so the move has to come after the send. A failed send returns
    // earlier and leaves `text_` as it was.
    text_ = std::move(text);
  }
  for (const auto& row : projection.rows) {
    if (!is_run_row(row, run_id_)) continue;
    for (const auto& item : row.blocks) {
      auto block = read_tool_block(item);
      if (!block) continue;
      auto seen = seen_tools_.find(block->id);
      bool first = seen == seen_tools_.end();
      if (first && send_ && !send(tool_call_start_event(block->id, block->name))) {
        return std::unexpected(std::string("failed to send tool start stream event: channel closed"));
      }
      bool terminal = block->status == "complete" || block->status == "error" || block->status == "cancelled";
      // `first` is tested before `seen` is read, because the iterator is the end for a new id. A
      // block seen running and then complete gives a start and later one result; the same state
      // again gives nothing. One that is already complete when first seen gives both at once.
      bool changed = first || seen->second.first != block->status || seen->second.second != block->output;
      if (terminal && changed && send_ &&
          !send(tool_call_result_event(block->id, block->name, tool_output_to_json(block->output),
                                       block->status != "complete"))) {
        return std::unexpected(std::string("failed to send tool result stream event: channel closed"));
      }
      // Recorded only after the sends went through, and also for states that are not terminal, so
      // the next pass has something to compare with.
      seen_tools_[block->id] = {block->status, block->output};
    }
  }
  return {};
}

// Loads the thread anew instead of relying on the last projection passed in, so what was written
// just before the run changed state is included.
std::expected<void, std::string> ApiRunFollower::flush() {
  auto thread = load_thread_(thread_id_);
  if (!thread) return std::unexpected(fmt::format("failed to load thread projection {}: {}", thread_id_, thread.error()));
  return emit_run_message_progress(*thread);
}

// The content is whatever `text_` holds now, so `flush` must have run before.
ApiRunOutcome ApiRunFollower::success(std::string status, std::optional<ApiWaitInfo> wait) const {
  return ApiRunOutcome{thread_id_, text_, std::move(status), std::move(wait)};
}

// nullopt means keep following; a value ends the chat with an outcome, an error with a failure
// message.
std::optional<ApiRunResult> ApiRunFollower::on_run(const cr::RunProjection& run) {
  using Status = cr::RunProjectionStatus;
  switch (run.status) {
    case Status::Queued:
    case Status::Running:
      return std::nullopt;
    case Status::Waiting: {
      // Without a wait id there is nothing to show yet, so following continues until a later
      // projection names one.
      if (!run.pending_wait_id) return std::nullopt;
      auto wait = load_wait_(*run.pending_wait_id);
      if (!wait) {
        return std::unexpected(fmt::format("failed to load wait projection {}: {}", *run.pending_wait_id, wait.error()));
      }
      // A run waiting for its sub-agent needs nothing from the client.
      if (wait->wait_kind == cr::WaitKind::ChildRun) return std::nullopt;
      // Must precede the wait event, so the client has the text that led up to the question. If it
      // fails, the chat ends with that error and no wait event is sent.
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
      // "kind" is the wait's own kind ("tool_approval", ...): the projection's
      // "kind" member is its record tag, which tells a client nothing. The
      // runtime stores no kind outside the four that "waitKind" names.
      ApiWaitInfo info{wait->wait_id, wait->run_id, std::string(json::enum_name(wait->wait_kind)), wait->title,
                       wait->message.empty() ? wait->title : wait->message};
      (void)send(wait_required_event(info));  // a client that left still ends the chat the same way
      return success("waiting", std::move(info));
    }
    case Status::Completed: {
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
      (void)send(complete_event());
      return success("completed", std::nullopt);
    }
    case Status::Paused:
    case Status::Failed:
    case Status::Cancelled: {
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
      // The code depends on the status alone, while the message prefers the run's own error: a
      // cancelled run without one gives "cancelled" and "Run cancelled.".
      std::string_view code = run.status == Status::Paused ? "paused" : run.status == Status::Cancelled ? "cancelled" : "failed";
      std::string message = run.error ? run.error->message
                            : run.status == Status::Paused    ? "Run paused after restart."
                            : run.status == Status::Cancelled ? "Run cancelled."
                                                              : "Run failed.";
      (void)send(error_event(message, code));
      // The same message ends the chat as a failure; it is moved only now because the event above
      // still reads it.
      return std::unexpected(std::move(message));
    }
  }
  return std::nullopt;
}

}  // namespace zarvo::api
