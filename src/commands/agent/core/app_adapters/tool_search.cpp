/*
 * Asks the page to load tools by name and blocks the calling thread until it answers, the call is
 * cancelled or the time runs out. Each search puts a reply slot into a process-wide map under its
 * request id, emits an event carrying that id, and waits on the slot; resolve_tool_search, called
 * from another thread, finds the slot by the id and fills it. The map's mutex and a slot's mutex
 * are never held together, so the two sides cannot deadlock. A reply's tools are registered for
 * the conversation before the result is returned.
 */
#include "commands/agent/core/app_adapters/tool_search.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "commands/agent/core/app_adapters/dynamic_tools.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "util/console.h"
#include "util/ids.h"

namespace zarvo::commands::agent::core {

namespace {

// One pending search's reply: filled once, or closed when replaced.
struct ReplySlot {
  // Guards the reply and the closed flag; both are changed under it before the waiter is notified.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<json::Json> reply;
  bool closed = false;
};

struct PendingToolSearches {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ReplySlot>> slots;
};

// Allocated once and never freed, so a thread still searching or resolving during process exit
// does not meet a destroyed map or mutex.
PendingToolSearches& pending() {
  static auto* searches = new PendingToolSearches;
  return *searches;
}

void close_slot(const std::shared_ptr<ReplySlot>& slot) {
  std::lock_guard lock(slot->mutex);
  slot->closed = true;
  slot->changed.notify_all();
}

enum class Ended { Replied, Closed, TimedOut, Cancelled };

// Blocks until the slot is filled or closed, the token fires or the limit passes, and writes `out`
// only for Replied. The token may be null; then a cancel cannot end the wait.
Ended wait_for_reply(const std::shared_ptr<ReplySlot>& shared, const ToolWaitClock& clock,
                     const framework::CancellationToken* token, json::Json& out) {
  auto& slot = *shared;
  std::uint64_t callback = 0;
  if (token) {
    // A cancel may still be running the callback as the wait ends: it holds the slot.
    callback = token->on_cancel([shared] {
      // Taking the lock before notifying keeps the wake-up from falling between the waiter's check
      // of the token and its going to sleep, where it would be lost.
      std::lock_guard lock(shared->mutex);
      shared->changed.notify_all();
    });
  }
  Ended ended;
  {
    std::unique_lock lock(slot.mutex);
    const auto ready = [&] { return slot.reply || slot.closed || (token && token->is_cancelled()); };
    // The order of the tests sets the priority: a reply that is already there wins over a closed
    // slot, and both win over a cancel. TimedOut means none of them held at the last check.
    if (!clock.wait(lock, slot.changed, TOOL_SEARCH_TIMEOUT, ready)) ended = Ended::TimedOut;
    else if (slot.reply) ended = Ended::Replied, out = std::move(*slot.reply);
    else if (slot.closed) ended = Ended::Closed;
    else ended = Ended::Cancelled;
  }
  // Done after the slot's lock is released, since the callback takes that same lock.
  if (token) token->remove_callback(callback);
  return ended;
}

std::optional<std::string> text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Makes the tools listed in a reply callable in the conversation. A reply without a
// "structuredContent" object holding a "loaded_tools" array registers nothing, and an entry
// lacking a text "name" or "server_id" is skipped without stopping the rest.
void register_loaded_tools(const std::string& conversation_id, const json::Json& reply) {
  if (!reply.is_object()) return;
  auto structured = reply.find("structuredContent");
  if (structured == reply.end() || !structured->is_object()) return;
  auto loaded = structured->find("loaded_tools");
  if (loaded == structured->end() || !loaded->is_array()) return;
  for (const auto& entry : *loaded) {
    if (!entry.is_object()) continue;
    auto name = text_member(entry, "name");
    auto server = text_member(entry, "server_id");
    if (!name || !server) continue;
    auto flag = entry.find("trusted");
    // Trust needs the boolean true: a missing flag, the text "true" or the number 1 all count as
    // untrusted.
    const bool trusted = flag != entry.end() && flag->is_boolean() && flag->get<bool>();
    register_dynamic_tool_server(conversation_id, *name, *server, trusted);
    if (trusted) update_runtime_tool_trust(conversation_id, *server, *name, true);
  }
}

// Checks the request, registers the slot, emits the event, waits, and removes the slot again, in
// that order. The slot has to be in the map before the event goes out, or a quick answer would
// find no pending search.
NativeToolResult run_tool_search(NativeToolInvocation& invocation) {
  const auto& context = invocation.context;
  if (!context.conversation_id) {
    return tool_error_result(invocation.call_id, invocation.tool_name, "conversation_id required");
  }
  // Keeps the first occurrence of each name in the order given and drops non-text items: ["a",
  // "b", "a", 3] becomes ["a", "b"]. The limit below counts what is left.
  json::Json requested = json::Json::array();
  std::set<std::string, std::less<>> seen;
  if (invocation.arguments.is_object()) {
    if (auto tools = invocation.arguments.find("tools"); tools != invocation.arguments.end() && tools->is_array()) {
      for (const auto& tool : *tools) {
        // A name asked for twice is loaded once.
        if (tool.is_string() && seen.insert(tool.get<std::string>()).second) requested.push_back(tool);
      }
    }
  }
  if (requested.empty()) {
    return tool_error_result(invocation.call_id, invocation.tool_name, "No tools specified in request");
  }
  // The names go to the page in one event: a model may ask for many, not for
  // any number.
  if (requested.size() > MAX_TOOL_SEARCH_NAMES) {
    return tool_error_result(invocation.call_id, invocation.tool_name,
                             fmt::format("Too many tools requested: {} names, at most {} per search", requested.size(),
                                         MAX_TOOL_SEARCH_NAMES));
  }
  const auto request_id = invocation.native_call_id ? *invocation.native_call_id : util::new_uuid_v4();
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> replaced;
  {
    auto& searches = pending();
    std::lock_guard lock(searches.mutex);
    auto [it, inserted] = searches.slots.try_emplace(request_id, slot);
    // A search already waiting under the same id loses its place to this one; closing its slot
    // ends that wait at once instead of leaving it to time out.
    if (!inserted) replaced = std::exchange(it->second, slot);
  }
  if (replaced) close_slot(replaced);
  if (invocation.executor.app) {
    const json::Json payload{{"requestId", request_id},
                             {"conversationId", *context.conversation_id},
                             {"assistantId", context.assistant_id ? json::Json(*context.assistant_id) : json::Json()},
                             {"requestedTools", requested}};
    // A lost event leaves the call to its time-out.
    (void)invocation.executor.app->emit_json(TOOL_SEARCH_REQUEST_EVENT, payload);
  }
  json::Json reply;
  const auto ended = wait_for_reply(slot, invocation.executor.wait_clock(), invocation.token, reply);
  {
    auto& searches = pending();
    std::lock_guard lock(searches.mutex);
    // The slot is compared as well as the id, because a later search may have taken over the entry
    // and must keep it. After a reply the entry is normally gone already.
    if (auto it = searches.slots.find(request_id); it != searches.slots.end() && it->second == slot) {
      searches.slots.erase(it);
    }
  }
  switch (ended) {
    case Ended::Cancelled: return tool_error_result(invocation.call_id, invocation.tool_name, "Tool search cancelled");
    case Ended::TimedOut: return tool_error_result(invocation.call_id, invocation.tool_name, "Tool search timed out");
    case Ended::Closed:
      return tool_error_result(invocation.call_id, invocation.tool_name, "Tool search response channel closed");
    case Ended::Replied: break;
  }
  register_loaded_tools(*context.conversation_id, reply);
  return {invocation.call_id, invocation.tool_name, std::move(reply), false};
}

// Hands the page's answer to the waiting search. Taking the slot out of the map under the lock
// lets one answer through per search: a second one for the same id, or one after the search has
// removed its slot, gets the error.
std::expected<void, std::string> resolve_tool_search(const std::string& request_id, json::Json result) {
  util::print_console_line("[Agent Command] Resolving tool search: " + request_id);
  std::shared_ptr<ReplySlot> slot;
  {
    auto& searches = pending();
    std::lock_guard lock(searches.mutex);
    auto it = searches.slots.find(request_id);
    if (it == searches.slots.end()) return std::unexpected("No pending tool search with id: " + request_id);
    slot = std::move(it->second);
    searches.slots.erase(it);
  }
  std::lock_guard lock(slot->mutex);
  slot->reply = std::move(result);
  slot->changed.notify_all();
  return {};
}

}  // namespace zarvo::commands::agent::core
