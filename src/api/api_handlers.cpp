/*
 * Answers the probe and placeholder routes with JSON text and passes wait resolutions on to the
 * runtime. The simple handlers return their response directly. A wait resolution checks the body
 * on the calling thread, queues the database work and answers later through the reply. The body
 * checks are shared with the chat route, so both reject a bad request in the same way.
 */
#include "api/api_handlers.h"

#include <fmt/format.h>

#include "commands/runtime/projection/emitters.h"
#include "commands/runtime/wait_inputs.h"
#include "framework/app_handle.h"
#include "json/record.h"
#include "runtime/scheduler/wait_operations.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

struct ResolveApiWaitRequest {
  std::string action;
  std::optional<json::Json> payload;
};

// The record's members sorted by name, as a map of the two is written.
std::string not_implemented(std::string_view key, std::string_view id) {
  // The key goes in unescaped, so callers pass plain literals; the id comes from the path and is
  // quoted. Key "uuid" with id a1 gives {"status":"not_implemented","uuid":"a1"}.
  std::string out = "{\"status\":\"not_implemented\",\"";
  out += key;
  out += "\":";
  json::append_quoted(out, id);
  out += "}";
  return out;
}

// "application/json", or any "+json" type, whatever its parameters.
bool is_json_content_type(std::string_view value) {
  // With no ';' the whole value is taken. "Application/Problem+JSON; charset=utf-8" is cut,
  // trimmed and lowered to "application/problem+json" and passes; "text/json" does not.
  auto mime = value.substr(0, value.find(';'));
  auto type = util::ascii_lower(util::trim_unicode(mime));
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

}  // namespace

}  // namespace zarvo::api

// Stands outside the api namespace because a template can be specialised only in a namespace that
// encloses it, and before the json::read call below that needs it.
template <>
struct zarvo::json::Record<zarvo::api::ResolveApiWaitRequest> {
  using T = zarvo::api::ResolveApiWaitRequest;
  // A body without "payload" is accepted; "action" has no such default.
  static constexpr auto layout =
      record<T>("ResolveApiWaitRequest", field("action", &T::action), field("payload", &T::payload).defaulted());
};

namespace zarvo::api {

ApiResponse get_status(const ApiRouterState& state) {
  // The doubled braces are literal braces for fmt. The count is for display and orders no other
  // memory, so a relaxed load is enough.
  return json_response(200, fmt::format(R"({{"status":"running","version":"0.0.0","activeThreads":{}}})",
                                        state.active_chats.load(std::memory_order_relaxed)));
}

ApiResponse get_health() { return json_response(200, R"({"ok":true})"); }
ApiResponse list_agents() { return json_response(200, R"({"agents":[]})"); }
ApiResponse list_snippets() { return json_response(200, R"({"snippets":[]})"); }
ApiResponse not_implemented_by_uuid(std::string_view id) { return json_response(200, not_implemented("uuid", id)); }
ApiResponse handle_get_api_thread(std::string_view thread_id) {
  return json_response(200, not_implemented("thread_id", thread_id));
}

std::expected<json::Json, ApiResponse> extract_json_body(const ApiRequest& request) {
  const auto* type = request.header("content-type");
  // A missing header is refused just like a wrong type, before the body is parsed.
  if (!type || !is_json_content_type(*type)) {
    return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  auto parsed = json::parse_strict(request.body);
  if (!parsed) {
    return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " + parsed.error()));
  }
  return std::move(*parsed);
}

ApiResponse deserialize_rejection(std::string_view error) {
  return text_response(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", error));
}

// Each request gets its answer one way: a rejection is returned, while queued work returns nothing
// and sends through `reply`.
std::optional<ApiResponse> handle_resolve_api_wait(const std::shared_ptr<ApiRouterState>& state,
                                                   std::string wait_id, const ApiRequest& request,
                                                   const std::shared_ptr<ApiReply>& reply) {
  auto body = extract_json_body(request);
  if (!body) return std::move(body.error());
  auto input = json::read<ResolveApiWaitRequest>(*body);
  if (!input) return deserialize_rejection(input.error());
  runtime::scheduler::ResolveWaitInput resolve{std::move(wait_id), std::move(input->action), std::move(input->payload)};
  // The task captures this plain pointer and not the state, so the app has to outlive the queued
  // work.
  auto* app = state->app;
  // The resolution is a database transaction: not for the connection's thread.
  bool queued = state->work.try_post([app, resolve = std::move(resolve), reply] {
    auto resolved = runtime::scheduler::resolve_wait(resolve, commands::runtime::projection::app_projection_sink(*app));
    if (!resolved) {
      reply->send(json_response(500, api_error_body(resolved.error())));
      return;
    }
    reply->send(json_response(200, json::write_text(*resolved)));
  });
  // The task was not taken and will not use the reply, so the answer is returned here.
  if (!queued) return json_response(500, api_error_body(API_BUSY));
  return std::nullopt;
}

}  // namespace zarvo::api
