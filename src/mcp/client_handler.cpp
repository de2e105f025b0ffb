/*
 * Handles what an MCP server sends to the client: its requests, its notifications and the news
 * whether an answer reached it. A sampling request is checked against limits, entered in the
 * shared sampling state and shown to the page as an event, while the handler's thread waits on the
 * request's own condition variable. The page's reply, a cancellation or the shutdown wakes it, and
 * on_answer_sent then tells the replying call how delivery went. Where the state's mutex and a
 * request's mutex are held together, the state's is taken first; no code here takes it while
 * holding a request's.
 */
#include "mcp/client_handler.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "dev_logger/dev_log_writers.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "mcp/mcp_connection.h"
#include "mcp/mcp_prompts_resources.h"
#include "util/ids.h"
#include "util/text.h"

namespace zarvo::mcp {

using json::Json;

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Missing keys, explicit nulls and values that are not objects all come out as null, so lookups
// can be chained without checks in between.
Json member_or_null(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

// A number the way the protocol's 32-bit floats carry it.
Json as_float(const Json& value) {
  // Going through float makes the rounding visible: 0.7 becomes about 0.69999999. What is not a
  // number becomes null.
  if (!value.is_number()) return nullptr;
  return static_cast<double>(static_cast<float>(value.get<double>()));
}

// Gives an id the one text form under which requests are stored and found again: a string stays as
// it is, without the quotes a dump would add, and the number 7 becomes "7". Requests,
// cancellations and sent answers must all use it.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json::dump(id); }

RpcAnswer rpc_error(std::int64_t code, std::string message, Json data = nullptr) {
  return std::unexpected(RpcFailure{RpcFailure::Kind::Remote, code, std::move(message), std::move(data), {}});
}

// Yields an empty string when the member is missing or is not a string, so callers need not check
// the server's data first.
std::string text_of(const Json& block, const char* key) {
  return block.is_object() && block.contains(key) && block[key].is_string() ? block[key].get<std::string>() : "";
}

// Flattens one content block into text parts for the page. Text is kept, while other known kinds
// turn into a bracketed note, such as "[Image: image/png]"; an unknown kind adds nothing.
void parts_of_block(const Json& block, Json& parts) {
  const std::string type = text_of(block, "type");
  auto add = [&](std::string text) { parts.push_back(Json{{"type", "text"}, {"text", std::move(text)}}); };
  if (type == "text") return add(text_of(block, "text"));
  if (type == "image") return add("[Image: " + text_of(block, "mimeType") + "]");
  if (type == "audio") return add("[Audio content]");
  if (type == "tool_use") return add("[Tool use: " + text_of(block, "name") + "]");
  if (type != "tool_result") return;
  const Json content = member_or_null(block, "content");
  // A tool result is shown by its content list when that has entries. Only without one does the
  // structured content count, and the error note comes last, when neither is there.
  if (content.is_array() && !content.empty()) {
    for (const auto& item : content) {
      const std::string kind = text_of(item, "type");
      if (kind == "text") add(text_of(item, "text"));
      else if (kind == "image") add("[Image: " + text_of(item, "mimeType") + "]");
      else if (kind == "audio") add("[Audio content]");
      else if (kind == "resource_link") add("[Resource link]");
      else if (kind == "resource") {
        const Json resource = member_or_null(item, "resource");
        // A resource with a "text" member is shown as that text; one without it is shown by the
        // note alone.
        if (resource.is_object() && resource.contains("text")) add(text_of(resource, "text"));
        else add("[Binary resource]");
      }
    }
    // Returns even if no item gave a part, so the structured content is not used beside a filled
    // list.
    return;
  }
  // The block is known to be an object here, since its type was read as "tool_result".
  if (block.contains("structuredContent")) return add(json::dump(block["structuredContent"]));
  if (block.contains("isError") && block["isError"] == true) add("[Tool error]");
}

// Translates the protocol's request into the page's event, with snake_case names and the content
// flattened. Fields the server left out are present as null and not omitted.
Json sampling_event(const std::string& request_id, const McpClientHandler& h, const Json& params) {
  Json messages = Json::array();
  const Json given = member_or_null(params, "messages");
  if (given.is_array())
    for (const auto& m : given) messages.push_back(sampling_message_from_mcp(m));
  Json preferences = nullptr;
  if (const Json p = member_or_null(params, "modelPreferences"); p.is_object()) {
    // Null means the server gave no list of hints; an empty list stays an empty list.
    Json hints = nullptr;
    if (p.contains("hints") && p["hints"].is_array()) {
      hints = Json::array();
      for (const auto& hint : p["hints"]) hints.push_back(Json{{"name", member_or_null(hint, "name")}});
    }
    preferences = Json{{"hints", hints},
                       {"cost_priority", as_float(member_or_null(p, "costPriority"))},
                       {"speed_priority", as_float(member_or_null(p, "speedPriority"))},
                       {"intelligence_priority", as_float(member_or_null(p, "intelligencePriority"))}};
  }
  return Json{{"request_id", request_id},
              {"server_id", h.server_id},
              {"server_name", h.server_name},
              {"messages", std::move(messages)},
              {"model_preferences", std::move(preferences)},
              {"system_prompt", member_or_null(params, "systemPrompt")},
              {"temperature", as_float(member_or_null(params, "temperature"))},
              {"max_tokens", member_or_null(params, "maxTokens")},
              {"stop_sequences", member_or_null(params, "stopSequences")},
              {"metadata", member_or_null(params, "metadata")}};
}

// The handler's console trail of a sampling request. On standard error:
// standard output carries the headless bridge.
void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
const std::string kRule(42, '=');

void close_trail() {
  say(kRule);
  say("");
}

// The first 100 characters of the first part of the last message.
std::string question_of(const Json& event) {
  // Expects an event built by sampling_event, which always sets "messages" and the "content" of
  // each one. Both are tested for emptiness before the last message and its first part are taken.
  const Json& messages = event["messages"];
  if (messages.empty() || messages.back()["content"].empty()) return "[no question]";
  const std::string text = text_of(messages.back()["content"][0], "text");
  return std::string(util::utf8_char_slice(text, 0, 100));
}

// Reads how deep the request says it is nested, from "sampling_depth" in its metadata. A missing,
// negative or fractional value counts as 0.
std::int64_t sampling_depth(const Json& params) {
  const Json metadata = member_or_null(params, "metadata");
  const Json depth = member_or_null(metadata, "sampling_depth");
  if (depth.is_number_unsigned()) return static_cast<std::int64_t>(depth.get<std::uint64_t>());
  if (depth.is_number_integer() && depth.get<std::int64_t>() >= 0) return depth.get<std::int64_t>();
  return 0;
}

// Blocks the calling thread until the page answers, the server cancels, the channels close or the
// time is up. The rate limit comes before the depth limit and records the request when it passes,
// so one refused for its depth still uses up a place in the rate window.
RpcAnswer handle_sampling_request(const McpClientHandler& h, const Json& params, const Json& id) {
  auto state = h.app->state().get<McpSamplingState>();
  // The codes are those of JSON-RPC: -32603 is an internal error, and -32602, invalid parameters,
  // marks the requests refused by a limit below.
  if (!state) return rpc_error(-32603, "Sampling is not available");
  const Json messages = member_or_null(params, "messages");
  const Json temperature = member_or_null(params, "temperature");
  say("");
  say(kRule);
  say("[MCP Sampling] ⬇️  INCOMING SAMPLING REQUEST");
  say(fmt::format("[MCP Sampling] Server: '{}' ({})", h.server_name, h.server_id));
  say(fmt::format("[MCP Sampling] Messages: {} messages", messages.is_array() ? messages.size() : 0));
  say("[MCP Sampling] Max tokens: " + json::dump(member_or_null(params, "maxTokens")));
  say("[MCP Sampling] Temperature: " +
      (temperature.is_number() ? fmt::format("Some({})", static_cast<float>(temperature.get<double>())) : std::string("None")));
  say(std::string("[MCP Sampling] System prompt: ") + (member_or_null(params, "systemPrompt").is_null() ? "none" : "provided"));
  say(kRule);
  say("[MCP Sampling] 🔍 Checking rate limits...");
  {
    std::lock_guard lock(state->mutex);
    if (auto checked = state->limiter.check(h.server_id, now_ms()); !checked) {
      say(fmt::format("[MCP Sampling] ❌ RATE LIMIT EXCEEDED for {}: {}", h.server_id, checked.error()));
      say("[MCP Sampling] Auto-rejecting request");
      close_trail();
      return rpc_error(-32602, "Rate limit exceeded: " + checked.error(), Json{{"server_id", h.server_id}});
    }
  }
  say("[MCP Sampling] ✅ Rate limit check passed");
  const auto depth = sampling_depth(params);
  say(fmt::format("[MCP Sampling] 🔍 Checking depth limit: current={}, max={}", depth, kSamplingMaxDepth));
  if (depth >= kSamplingMaxDepth) {
    say(fmt::format("[MCP Sampling] ❌ DEPTH LIMIT EXCEEDED for {}: {} >= {}", h.server_id, depth, kSamplingMaxDepth));
    say("[MCP Sampling] Auto-rejecting to prevent infinite loop");
    close_trail();
    return rpc_error(-32602, fmt::format("Sampling depth limit exceeded (max: {})", kSamplingMaxDepth),
                     Json{{"current_depth", depth}, {"max_depth", kSamplingMaxDepth}, {"server_id", h.server_id}});
  }
  say("[MCP Sampling] ✅ Depth check passed");

  // Two names for one request: the page knows it by this new id, the server by its own. The
  // server's id is paired with the server id, because two servers may use the same one.
  const std::string request_id = util::new_uuid_v4();
  const std::string mcp_request_id = id_text(id);
  const auto key = std::pair{h.server_id, mcp_request_id};
  // Shared, because the replying or cancelling thread may still hold it after the maps have
  // dropped it.
  auto pending = std::make_shared<PendingSampling>();
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(state->mutex);
    // Tested under the same lock that enters the request. close_sampling_channels sets the flag
    // and collects the entries under that lock too, so a request is either refused here or woken
    // there.
    if (state->closed) return rpc_error(-32603, "Sampling request channel closed");
    state->pending[request_id] = pending;
    state->incoming[key] = pending;
    // Counted up only once the request is sure to be entered; Forget counts it down again on every
    // return that follows.
    ++state->active_handlers;
    wait = state->answer_wait;
  }
  // Every way out removes the entries and lets a waiting exit go on.
  struct Forget {
    McpSamplingState& state;
    const std::string& request_id;
    const std::pair<std::string, std::string>& key;
    const std::shared_ptr<PendingSampling>& pending;
    ~Forget() {
      std::lock_guard lock(state.mutex);
      state.pending.erase(request_id);
      // A server that reuses an id replaces the entry under this key, so only an entry that still
      // belongs to this request is removed.
      if (auto it = state.incoming.find(key); it != state.incoming.end() && it->second == pending) state.incoming.erase(it);
      --state.active_handlers;
      // close_sampling_channels may be waiting for the count to reach 0.
      state.idle.notify_all();
    }
  } forget{*state, request_id, key, pending};
  const Json event = sampling_event(request_id, h, params);
  say("[MCP Sampling] 📤 Emitting event to frontend...");
  say("[MCP Sampling]   Request ID: " + request_id);
  say("[MCP Sampling]   Question: " + question_of(event));
  // The request was entered before this event goes out, so even an immediate answer from the page
  // finds it.
  if (auto emitted = h.app->emit_json("mcp_sampling_request", event); !emitted) {
    say("[MCP Sampling] ❌ FAILED to emit event: " + emitted.error());
    close_trail();
    return rpc_error(-32603, "Failed to emit sampling request: " + emitted.error());
  }
  say("[MCP Sampling] ✅ Event emitted successfully");
  say(fmt::format("[MCP Sampling] ⏳ Waiting for frontend response (timeout: {}s)...", kSamplingAnswerWait.count()));
  std::unique_lock lock(pending->mutex);
  // The condition is tested before sleeping, so an answer that came between the event and this
  // line is not missed. If the time runs out, none of the three is set.
  pending->wake.wait_for(lock, wait, [&] { return pending->result || pending->cancelled || pending->channel_closed; });
  // From now on respond_to_sampling_request refuses an answer instead of leaving it where nobody
  // reads it.
  pending->waiting = false;
  std::optional<Json> result = std::move(pending->result);
  // A result wins: if the server cancelled after the page had answered, the answer is still sent.
  const bool cancelled = pending->cancelled && !result;
  const bool closed = pending->channel_closed && !result;
  // Released before the state's mutex is taken below. close_sampling_channels takes the two in the
  // opposite order, so holding both here could deadlock.
  lock.unlock();
  if (result) {
    say("");
    say("[MCP Sampling] ✅ RESPONSE RECEIVED from frontend");
    say("[MCP Sampling]   Request ID: " + request_id);
    say("[MCP Sampling]   Model: " + text_of(*result, "model"));
    say("[MCP Sampling]   Stop reason: " +
        (result->contains("stopReason") ? "Some(\"" + text_of(*result, "stopReason") + "\")" : std::string("None")));
    say(std::string("[MCP Sampling]   Response role: ") + (text_of(*result, "role") == "user" ? "User" : "Assistant"));
    say("[MCP Sampling] 📤 Sending response back to MCP server...");
    close_trail();
    {
      // The page hears whether the server took the answer (on_answer_sent).
      std::lock_guard delivering(state->mutex);
      // Entered before the answer is returned, so that on_answer_sent finds it once sending is
      // over.
      state->delivering[key] = pending;
    }
    return std::move(*result);
  }
  // The page is told to drop the question, with both ids so that it can match it.
  if (cancelled) {
    (void)h.app->emit_json("mcp_sampling_cancelled", Json{{"server_id", h.server_id}, {"request_id", request_id},
                                                          {"mcp_request_id", mcp_request_id}});
    return rpc_error(-32603, "Sampling request cancelled by MCP server", Json{{"server_id", h.server_id}});
  }
  if (closed) return rpc_error(-32603, "Sampling request channel closed");
  return rpc_error(-32603, "Sampling request timed out after 330 seconds",
                   Json{{"request_id", request_id}, {"server_id", h.server_id}, {"timeout_seconds", 330}});
}

// The server's tool list changed: fetch it again and replace the cache.
void refresh_server_tools(const framework::AppHandle* app, const std::string& server_id) {
  auto table = app->state().get<McpConnections>();
  if (!table) return;
  std::shared_ptr<McpClientService> service;
  {
    std::lock_guard lock(table->mutex);
    auto it = table->connections.find(server_id);
    if (it == table->connections.end() || !it->second.server_record.enabled || !it->second.server_record.connected ||
        !it->second.client_service)
      return;
    // A shared copy keeps the service alive, so the slow fetch can run without the table's lock
    // even if the connection is removed meanwhile.
    service = it->second.client_service;
  }
  auto tools = fetch_mcp_server_tools(server_id, *service);
  // After a failed fetch the stored tools stay as they are and the page hears nothing.
  if (!tools) return;
  replace_server_tools(*table, app, server_id, *tools);
  Json list = Json::array();
  for (const auto& tool : *tools) list.push_back(mcp_tool_info_to_json(tool));
  (void)app->emit_json("mcp_event_tools_list_changed", Json{{"server_id", server_id}, {"tools", std::move(list)}});
}

// A server may announce list changes faster than it answers its listings:
// one refresh of a list runs at a time and at most one more is owed (it then
// sees every change announced meanwhile), never a task per announcement. A
// refresh waits on the server, so it runs on the plugin's own pool.
void start_refresh(const framework::AppHandle* app, const std::string& server_id, std::string list,
                   void (*refresh)(const framework::AppHandle*, const std::string&)) {
  auto table = app->state().get<McpConnections>();
  if (!table) return;
  auto key = std::make_pair(server_id, std::move(list));
  {
    std::lock_guard lock(table->mutex);
    // An entry means a refresh is running, and its value tells whether one more is owed. If three
    // announcements arrive during the first fetch, the first of them sets the value to true, the
    // other two change nothing, and one further fetch covers them all.
    auto [it, idle] = table->refreshes.try_emplace(key, false);
    if (!idle) {
      it->second = true;
      return;
    }
  }
  // The refresh tells the page through the application: counted, so that
  // the exit waits for it before the application goes.
  auto counted = app->runtime().count_outside_work();
  // The task holds the count in its capture, so the work stays counted for as long as the task
  // exists.
  const bool taken = counted && table->work->try_post([table, app, key, refresh, counted] {
    while (true) {
      refresh(app, key.first);
      // Whether to stop is decided under the lock that announcements take. A new one either finds
      // the entry and marks it, or finds it gone and starts a task of its own, so none is lost in
      // between.
      std::lock_guard lock(table->mutex);
      auto it = table->refreshes.find(key);
      if (it == table->refreshes.end()) return;
      if (!it->second) {
        table->refreshes.erase(it);
        return;
      }
      // Cleared before the next fetch, so an announcement during that fetch is owed anew.
      it->second = false;
    }
  });
  // Without this, the entry of a task that never ran would look like a running refresh, and later
  // announcements would only mark it.
  if (!taken) {
    std::lock_guard lock(table->mutex);
    table->refreshes.erase(key);
  }
}

}  // namespace

// Keeps a sliding window of accepted requests, one list per server and one for all together. A
// request is recorded only if both limits allow it, so refused attempts do not prolong a block.
// The handler calls it with the state's mutex held.
std::expected<void, std::string> SamplingRateLimiter::check(const std::string& server_id, std::uint64_t now) {
  // Stops at 0, because the unsigned subtraction would wrap around. A time equal to the cutoff
  // still counts.
  const std::uint64_t cutoff = now > kSamplingWindowMs ? now - kSamplingWindowMs : 0;
  auto prune = [&](std::deque<std::uint64_t>& times) {
    while (!times.empty() && times.front() < cutoff) times.pop_front();
  };
  prune(global);
  for (auto& [id, times] : per_server) prune(times);
  auto& mine = per_server[server_id];
  // A full list refuses: with a limit of 10, the tenth request in the window passes and the
  // eleventh fails. The server's own limit is tested first, so its message is the one given when
  // both are reached.
  if (mine.size() >= kSamplingPerServerLimit)
    return std::unexpected(fmt::format("Server '{}' exceeded rate limit ({} requests/hour)", server_id, kSamplingPerServerLimit));
  if (global.size() >= kSamplingGlobalLimit)
    return std::unexpected(fmt::format("Global sampling rate limit exceeded ({} requests/hour)", kSamplingGlobalLimit));
  mine.push_back(now);
  global.push_back(now);
  return {};
}

// Counts with the same cutoff as check but removes nothing, so asking for the status leaves the
// limiter unchanged. A server appears only after its first check.
Json SamplingRateLimiter::status(std::uint64_t now) const {
  const std::uint64_t cutoff = now > kSamplingWindowMs ? now - kSamplingWindowMs : 0;
  auto record = [&](const std::deque<std::uint64_t>& times, std::size_t limit) {
    std::size_t used = 0;
    for (auto t : times) used += t >= cutoff ? 1 : 0;
    // The comparison keeps the unsigned subtraction from wrapping; 3 used of 10 gives 7 available.
    return Json{{"used", used}, {"limit", limit}, {"available", used > limit ? 0 : limit - used}};
  };
  Json servers = Json::object();
  for (const auto& [id, times] : per_server) servers[id] = record(times, kSamplingPerServerLimit);
  return Json{{"per_server", std::move(servers)}, {"global", record(global, kSamplingGlobalLimit)}};
}

// The protocol allows one block or a list of them as content; the page gets a list in both cases,
// empty if the content is neither. A role other than "assistant" is taken as "user".
Json sampling_message_from_mcp(const Json& message) {
  Json parts = Json::array();
  const Json content = member_or_null(message, "content");
  if (content.is_array()) {
    for (const auto& block : content) parts_of_block(block, parts);
  } else if (content.is_object()) {
    parts_of_block(content, parts);
  }
  return Json{{"role", text_of(message, "role") == "assistant" ? "assistant" : "user"}, {"content", std::move(parts)}};
}

// The way back, from the page's answer to the protocol's form. Parts without text are left out. No
// text at all gives one empty text block, a single part gives the bare block, and two or more give
// a list.
Json sampling_result(const SamplingResponse& response) {
  Json blocks = Json::array();
  for (const auto& part : response.message.content) {
    if (part.text) blocks.push_back(Json{{"type", "text"}, {"text", *part.text}});
  }
  Json result{{"role", response.message.role == "user" ? "user" : "assistant"},
              {"content", blocks.empty() ? Json{{"type", "text"}, {"text", ""}} : blocks.size() == 1 ? blocks[0] : blocks},
              {"model", response.model}};
  // Set only when given; the handler's trail tells the two cases apart by whether the key exists.
  if (response.stop_reason) result["stopReason"] = *response.stop_reason;
  return result;
}

std::expected<Json, std::string> sampling_result_from_response(const Json& response) {
  auto read = json::read<SamplingResponse>(response);
  if (!read) return std::unexpected(std::move(read.error()));
  return sampling_result(*read);
}

// Hands the page's answer to the waiting handler and then waits until on_answer_sent reports what
// became of it. Success therefore means that the answer was sent, not just that it was accepted
// here.
std::expected<void, std::string> respond_to_sampling_request(McpSamplingState& state, const std::string& request_id,
                                                             const SamplingResponse& response) {
  Json result = sampling_result(response);
  std::shared_ptr<PendingSampling> pending;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.pending.find(request_id);
    if (it == state.pending.end()) return std::unexpected("No pending sampling request found for " + request_id);
    pending = std::move(it->second);
    // Taking the entry out under the lock lets only one answer through; a second one for the same
    // id finds nothing.
    state.pending.erase(it);
  }
  std::unique_lock lock(pending->mutex);
  // The handler may have timed out, or the server may have cancelled, after the entry was taken
  // out above.
  if (!pending->waiting || pending->cancelled)
    return std::unexpected(fmt::format("Failed to send response for request {}: channel closed", request_id));
  pending->result = std::move(result);
  pending->wake.notify_all();
  // Waiting releases the request's mutex, which the handler needs to pick up the result and
  // on_answer_sent needs to report.
  if (!pending->wake.wait_for(lock, state.delivery_wait, [&] { return pending->delivered.has_value(); })) {
    // Released first, to keep to the order of the two mutexes. The entry is then searched by its
    // pointer, as the server's own id is not known here.
    lock.unlock();
    std::lock_guard forget(state.mutex);
    std::erase_if(state.delivering, [&](const auto& entry) { return entry.second == pending; });
    return std::unexpected(fmt::format("Failed to send response for request {}: the server did not take it", request_id));
  }
  if (!*pending->delivered)
    return std::unexpected(fmt::format("Failed to send response for request {}: {}", request_id, pending->delivered->error()));
  return {};
}

// Ends all open sampling requests at shutdown, refuses new ones and waits up to the grace time for
// their handlers. The result is false if some are still running then.
bool close_sampling_channels(McpSamplingState& state, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<PendingSampling>> waiting;
  std::unique_lock lock(state.mutex);
  state.closed = true;
  for (auto& [id, pending] : state.pending) waiting.push_back(pending);
  // Both maps are gathered, because an answered request has left the first but may still be in the
  // second. A request found in both is simply woken twice.
  for (auto& [key, pending] : state.incoming) waiting.push_back(pending);
  state.pending.clear();
  state.incoming.clear();
  for (const auto& pending : waiting) {
    {
      // Set under the request's mutex, so that a handler which has just tested its condition
      // cannot fall asleep past the wake-up.
      std::lock_guard closing(pending->mutex);
      pending->channel_closed = true;
    }
    pending->wake.notify_all();
  }
  // The wait gives up the state's mutex, which each handler needs in Forget to count itself out.
  return state.idle.wait_for(lock, grace, [&] { return state.active_handlers == 0; });
}

namespace {

// The server cancels a sampling request of its own that the page is answering.
void cancel_sampling(const McpClientHandler& h, const std::string& request) {
  // Only marks the request and wakes its handler, which then tells the page and answers the
  // server. An id that is unknown or already finished is ignored.
  auto state = h.app->state().get<McpSamplingState>();
  if (!state) return;
  std::shared_ptr<PendingSampling> pending;
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->incoming.find({h.server_id, request}); it != state->incoming.end()) pending = it->second;
  }
  if (!pending) return;
  {
    std::lock_guard lock(pending->mutex);
    pending->cancelled = true;
  }
  pending->wake.notify_all();
}

}  // namespace

// Answers the server's requests: the list of roots is always empty, sampling goes to the page and
// blocks until it is settled, and elicitation is declined after the page was told. Other methods
// get -32601, method not found, with the method's name as the message.
RpcAnswer McpClientHandler::on_request(const std::string& method, const Json& params, const Json& id) const {
  // A ping never reaches here: the session answers it itself.
  if (method == "roots/list") return Json{{"roots", Json::array()}};
  if (method == "sampling/createMessage") return handle_sampling_request(*this, params, id);
  if (method == "elicitation/create") {
    (void)app->emit_json("mcp_event_elicitation_unsupported", Json{{"server_id", server_id}, {"request", params}});
    return Json{{"action", "decline"}};
  }
  return rpc_error(-32601, method);
}

// Reports to the waiting respond_to_sampling_request whether its answer went out. Other methods,
// and sampling requests that ended without an answer from the page, have no entry and wake nobody;
// a failed send is logged in every case.
void McpClientHandler::on_answer_sent(const std::string& method, const Json& id,
                                      const std::expected<void, std::string>& sent) const {
  std::shared_ptr<PendingSampling> pending;
  if (method == "sampling/createMessage") {
    if (auto state = app->state().get<McpSamplingState>()) {
      std::lock_guard lock(state->mutex);
      if (auto it = state->delivering.find({server_id, id_text(id)}); it != state->delivering.end()) {
        pending = std::move(it->second);
        // Removed on the first report. If the replying call has given up waiting, it has already
        // removed the entry itself.
        state->delivering.erase(it);
      }
    }
  }
  if (pending) {
    {
      std::lock_guard lock(pending->mutex);
      pending->delivered = sent;
    }
    pending->wake.notify_all();
  }
  if (!sent)
    dev_logger::dev_log_mcp_error(server_id, fmt::format("The answer to the server's {} request was not delivered: {}",
                                                         method, sent.error()));
}

void McpClientHandler::on_notification(const std::string& method, const Json& params) const {
  // List changes start a refresh, and at most one more is owed however many
  // arrive; a cancellation always reaches its request. Every event for the
  // page passes the gate.
  if (method == "notifications/tools/list_changed") return start_refresh(app, server_id, "tools", refresh_server_tools);
  if (method == "notifications/prompts/list_changed") return start_refresh(app, server_id, "prompts", refresh_server_prompts);
  // Nothing to complete, since on_request declines every elicitation.
  if (method == "notifications/elicitation/complete") return;
  // Done before the gate, so that a flood of notifications cannot keep a cancellation from its
  // request; the event for the page can still be dropped.
  if (method == "notifications/cancelled") cancel_sampling(*this, id_text(member_or_null(params, "requestId")));
  switch (gate->admit(std::chrono::steady_clock::now())) {
    case NotificationGate::Verdict::Pass: break;
    // The log gets one line at the first drop, and the drops after it are silent, so a flood does
    // not move into the log.
    case NotificationGate::Verdict::FirstDrop:
      dev_logger::dev_log_mcp_event(server_id, McpEventType::Error,
                                    fmt::format("The server sends more than {} notifications a second: the rest of this "
                                                "second is not shown",
                                                kNotificationEventsPerSecond));
      return;
    case NotificationGate::Verdict::Drop: return;
  }
  auto as_received = [&](const char* key) { return bounded_notification_value(member_or_null(params, key)); };
  if (method == "notifications/progress") {
    (void)app->emit_json("mcp_event_progress", Json{{"server_id", server_id},
                                                    {"progress_token", as_received("progressToken")},
                                                    {"progress", as_received("progress")},
                                                    {"total", as_received("total")},
                                                    {"message", as_received("message")}});
  } else if (method == "notifications/cancelled") {
    (void)app->emit_json("mcp_event_cancelled",
                         Json{{"server_id", server_id},
                              {"request_id", bounded_notification_value(id_text(member_or_null(params, "requestId")))},
                              {"reason", as_received("reason")}});
  } else if (method == "notifications/message") {
    (void)app->emit_json("mcp_event_logging_message", Json{{"server_id", server_id},
                                                           {"level", as_received("level")},
                                                           {"logger", as_received("logger")},
                                                           {"data", as_received("data")}});
  } else if (method == "notifications/resources/updated") {
    (void)app->emit_json("mcp_event_resource_updated", Json{{"server_id", server_id}, {"uri", as_received("uri")}});
  } else if (method == "notifications/resources/list_changed") {
    (void)app->emit_json("mcp_event_resources_list_changed", Json{{"server_id", server_id}});
  } else {
    (void)app->emit_json("mcp_event_custom_notification",
                         Json{{"server_id", server_id},
                              {"method", bounded_notification_value(method)},
                              {"params", bounded_notification_value(params)}});
  }
}

}  // namespace zarvo::mcp

namespace zarvo::json {

// A part names its kind under "type": "text" with its "text", or
// "image_url" with its "image_url".
Result<mcp::SamplingContentPart> Reader<mcp::SamplingContentPart>::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum SamplingContentPart"));
  auto type = v.find("type");
  if (type == v.end()) return std::unexpected(missing_field("type"));
  if (!type->is_string()) return std::unexpected(invalid_type(*type, "variant identifier"));
  const auto& tag = type->get_ref<const std::string&>();
  const bool text = tag == "text";
  if (!text && tag != "image_url") return std::unexpected(unknown_variant(tag, {"text", "image_url"}));
  // The value stands under a key with the same name as the tag, so {"type": "image_url"} alone
  // fails for want of "image_url".
  const char* key = text ? "text" : "image_url";
  auto value = v.find(key);
  if (value == v.end()) return std::unexpected(missing_field(key));
  auto read = Reader<std::string>::read(*value);
  if (!read) return std::unexpected(std::move(read.error()));
  mcp::SamplingContentPart part;
  // An image part must carry a string to be valid, but the string is not kept. The part comes back
  // without text, and sampling_result leaves it out.
  if (text) part.text = std::move(*read);
  return part;
}

}  // namespace zarvo::json
