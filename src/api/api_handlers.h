#pragma once
// The handlers behind the routes: probes, placeholders, waits and chats.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/api_http.h"
#include "api/api_router.h"
#include "json/json.h"

namespace zarvo::api {

ApiResponse get_status(const ApiRouterState& state);
ApiResponse get_health();
ApiResponse list_agents();
ApiResponse list_snippets();
// "/api/agents/:id" and "/api/snippets/:id".
ApiResponse not_implemented_by_uuid(std::string_view id);
ApiResponse handle_get_api_thread(std::string_view thread_id);

// POST "/api/waits/:wait_id/resolve": the body is read here; the runtime's
// answer arrives through `reply`.
std::optional<ApiResponse> handle_resolve_api_wait(const std::shared_ptr<ApiRouterState>& state,
                                                   std::string wait_id, const ApiRequest& request,
                                                   const std::shared_ptr<ApiReply>& reply);

// POST "/api/chat" and "/api/threads/:thread_id/send" (the path's thread
// replaces the body's).
std::optional<ApiResponse> handle_api_chat(const std::shared_ptr<ApiRouterState>& state, const ApiRequest& request,
                                           std::optional<std::string> path_thread_id,
                                           const std::shared_ptr<ApiReply>& reply);

// The JSON body extractor's checks: the content type, the JSON text, then
// the record; a failure is the plain-text rejection to answer.
std::expected<json::Json, ApiResponse> extract_json_body(const ApiRequest& request);
// 422 for a body that is JSON but does not fit the record.
ApiResponse deserialize_rejection(std::string_view error);

}  // namespace zarvo::api
