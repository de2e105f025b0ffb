/*
 * Sends MCP prompt and resource requests to one server and shapes the answers for the page. The
 * request methods look up the server's client in the connection table under its lock, release the
 * lock, make the request and reduce the answer to known members with pick. Listings go through
 * list_all_pages with a deadline, single requests through ask. The two resource listings then lock
 * the table again to store their result in the connection's cache. Failures are returned as text,
 * and the prompt methods also write to the dev log.
 */
#include "mcp/mcp_prompts_resources.h"

#include <cstdlib>

#include <fmt/format.h>

#include "dev_logger/dev_log_writers.h"

namespace zarvo::mcp {

using json::Json;
using Kind = McpEventType;

namespace {

// The server's client, shared for the length of one request. `need_connected`
// also asks for the record's connected flag (listings do, single requests not).
std::expected<std::shared_ptr<McpClientService>, std::string> client_of(McpConnections& table, const std::string& id,
                                                                       bool need_connected,
                                                                       const char* no_client_text) {
  // The lock covers only the lookup. The returned shared_ptr keeps the client alive, so the
  // request can run without blocking the table, even if the entry is erased meanwhile.
  std::lock_guard lock(table.mutex);
  auto it = table.connections.find(id);
  if (it == table.connections.end()) return std::unexpected(fmt::format("Server {} not found", id));
  // Only list_server_prompts asks for this check. The resource listings look at the connected flag
  // later, before they store their cache.
  if (need_connected && !it->second.server_record.connected) return std::unexpected(fmt::format("Server {} is not connected", id));
  // fmt::runtime is needed because the text is a parameter, not a compile-time constant. It must
  // hold no more than the one placeholder for the id, or formatting throws.
  if (!it->second.client_service) return std::unexpected(fmt::format(fmt::runtime(no_client_text), id));
  return it->second.client_service;
}

// Only the members the page knows of, as the server gave them.
Json pick(const Json& from, std::initializer_list<const char*> keys) {
  // Missing and null members are both left out, and anything but an object gives an empty object,
  // so callers can pass a server's list entries unchecked.
  Json out = Json::object();
  if (!from.is_object()) return out;
  for (const char* key : keys)
    if (from.contains(key) && !from[key].is_null()) out[key] = from[key];
  return out;
}

Json prompt_object(const Json& prompt) {
  Json out = pick(prompt, {"name", "title", "description", "icons", "_meta"});
  // Not left to pick, because each argument has to be filtered as well. An `arguments` member that
  // is not an array is dropped.
  if (prompt.contains("arguments") && prompt["arguments"].is_array()) {
    Json args = Json::array();
    for (const auto& a : prompt["arguments"]) args.push_back(pick(a, {"name", "title", "description", "required"}));
    out["arguments"] = std::move(args);
  }
  return out;
}

std::expected<Json, RpcFailure> ask(McpClientService& client, const std::string& method, Json params,
                                    std::chrono::milliseconds timeout) {
  return client.session().request(method, std::move(params), timeout);
}

// The shared part of both resource listings. The prefix is put before errors of the listing
// itself; a lookup error from client_of is passed on unchanged.
std::expected<std::vector<Json>, std::string> list_resource_pages(McpConnections& table, const std::string& id,
                                                                  const char* method, const char* key,
                                                                  const char* failure_prefix) {
  auto client = client_of(table, id, false, "Server {} is not connected");
  if (!client) return std::unexpected(client.error());
  // The limit is one point in time for the whole listing, not a span granted to each page.
  auto listed = list_all_pages(**client, method, key, std::chrono::steady_clock::now() + kResourceRequestTimeout);
  if (!listed) return std::unexpected(fmt::format("{}{}", failure_prefix, listed.error().text));
  return std::move(*listed);
}

}  // namespace

// "30" and "+30" give 30 seconds; an unset variable, "-5", "1.5" and an empty text give the
// default of 10. "0" is accepted and means no waiting time. The cap of 3153600000 seconds also
// keeps the current time plus the timeout within a 64-bit count of nanoseconds, which spans about
// 292 years.
std::chrono::seconds mcp_timeout_from_env(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value) return std::chrono::seconds(10);
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits. The digit check also rejects a minus sign, which
  // strtoull would accept and wrap to a huge number.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::chrono::seconds(10);
  // strtoull does not clear errno on success, so a stale ERANGE would look like an overflow. A
  // 20-digit text can still overflow, for example twenty nines.
  errno = 0;
  const unsigned long long secs = std::strtoull(std::string(text).c_str(), nullptr, 10);
  if (errno == ERANGE) return std::chrono::seconds(10);
  // Past a century the deadline is no practical bound anyway.
  return std::chrono::seconds(std::min<unsigned long long>(secs, 100ull * 365 * 24 * 3600));
}

// A failed listing is logged and returned with the same text; a failed lookup is only returned.
std::expected<Json, std::string> list_server_prompts(McpConnections& table, const std::string& server_id) {
  dev_logger::dev_log_mcp_event(server_id, Kind::PromptList, "Listing prompts");
  auto client = client_of(table, server_id, true, "Server {} client service not available");
  if (!client) return std::unexpected(client.error());
  // Read again on each call. The count of seconds also appears in the timeout text below.
  const auto timeout = mcp_timeout_from_env("ZARVO_MCP_PROMPTS_TIMEOUT_SECS");
  auto listed = list_all_pages(**client, "prompts/list", "prompts", std::chrono::steady_clock::now() + timeout);
  if (!listed) {
    const auto text = listed.error().timed_out ? fmt::format("Prompt listing timed out after {} seconds", timeout.count())
                                               : "Failed to list prompts: " + listed.error().text;
    dev_logger::dev_log_mcp_error(server_id, text);
    return std::unexpected(text);
  }
  Json prompts = Json::array();
  for (const auto& prompt : *listed) prompts.push_back(prompt_object(prompt));
  dev_logger::dev_log_mcp_event(server_id, Kind::PromptList, fmt::format("Retrieved {} prompts", prompts.size()));
  return prompts;
}

// Arguments that are not an object are left out of the request instead of being sent as null. The
// log records whether arguments came, not what they hold.
std::expected<Json, std::string> get_mcp_prompt(McpConnections& table, const std::string& server_id,
                                                const std::string& name, const Json& arguments) {
  dev_logger::dev_log_mcp_event(server_id, Kind::PromptList,
                                fmt::format("get_prompt: {}, has_args={}", name, arguments.is_object()));
  auto client = client_of(table, server_id, false, "Server {} is not connected");
  if (!client) return std::unexpected(client.error());
  Json params{{"name", name}};
  if (arguments.is_object()) params["arguments"] = arguments;
  const auto timeout = mcp_timeout_from_env("ZARVO_MCP_GET_PROMPT_TIMEOUT_SECS");
  auto result = ask(**client, "prompts/get", std::move(params), timeout);
  if (!result) {
    if (result.error().kind == RpcFailure::Kind::Timeout) {
      dev_logger::dev_log_mcp_error(server_id, fmt::format("get_prompt timed out after {} seconds", timeout.count()));
      return std::unexpected(fmt::format("Get prompt timed out after {} seconds", timeout.count()));
    }
    dev_logger::dev_log_mcp_error(server_id, "get_prompt failed: " + rpc_failure_text(result.error()));
    return std::unexpected("Failed to get prompt: " + rpc_failure_text(result.error()));
  }
  // A reply can succeed as a request and still be refused here. The type is tested before any
  // member is read; an empty messages array passes.
  if (!result->is_object() || !result->contains("messages") || !(*result)["messages"].is_array()) {
    dev_logger::dev_log_mcp_error(server_id, "get_prompt failed: unexpected response");
    return std::unexpected("Failed to get prompt: Unexpected response type");
  }
  dev_logger::dev_log_mcp_event(server_id, Kind::PromptList, "get_prompt succeeded: " + name);
  return pick(*result, {"description", "messages"});
}

// `app` must not be null. The listing is waited for on the calling thread, so call this without
// holding the table's lock, which client_of takes. A missing table or a failed listing ends it
// without an event.
void refresh_server_prompts(const framework::AppHandle* app, const std::string& server_id) {
  auto table = app->state().get<McpConnections>();
  if (!table) return;
  auto prompts = list_server_prompts(*table, server_id);
  if (!prompts) return;
  (void)app->emit_json("mcp_event_prompts_list_changed", Json{{"server_id", server_id}, {"prompts", std::move(*prompts)}});
}

std::expected<Json, std::string> list_mcp_resources(McpConnections& table, const std::string& server_id) {
  auto listed = list_resource_pages(table, server_id, "resources/list", "resources", "Failed to list resources: ");
  if (!listed) return std::unexpected(listed.error());
  Json resources = Json::array();
  for (const auto& r : *listed)
    resources.push_back(pick(r, {"uri", "name", "title", "description", "mimeType", "size", "icons", "_meta", "annotations"}));
  // The lock was not held during the request, so the server may have gone or disconnected. It is
  // looked up again, and in both cases the list is still returned, only not cached.
  std::lock_guard lock(table.mutex);
  auto it = table.connections.find(server_id);
  if (it == table.connections.end()) {
    dev_logger::dev_log_mcp_error(server_id, "Server removed before resources could be updated");
  } else if (!it->second.server_record.connected) {
    dev_logger::dev_log_mcp_error(server_id, "Server disconnected before resources could be updated");
  } else {
    // Cleared first so that resources the server no longer lists disappear. Of two entries with
    // the same uri the later one stays; an entry without a text uri is returned but not cached.
    it->second.resource_cache.clear();
    for (const auto& r : resources)
      if (r.contains("uri") && r["uri"].is_string()) it->second.resource_cache[r["uri"].get<std::string>()] = r;
  }
  return resources;
}

std::expected<Json, std::string> list_mcp_resource_templates(McpConnections& table, const std::string& server_id) {
  auto listed = list_resource_pages(table, server_id, "resources/templates/list", "resourceTemplates",
                                    "Failed to list resource templates: ");
  if (!listed) return std::unexpected(listed.error());
  Json templates = Json::array();
  for (const auto& t : *listed)
    templates.push_back(pick(t, {"uriTemplate", "name", "title", "description", "mimeType", "icons", "annotations"}));
  std::lock_guard lock(table.mutex);
  // The same second lookup as for resources, but a server that is gone or disconnected is passed
  // over without a log entry. The filtered array is stored whole, not keyed.
  if (auto it = table.connections.find(server_id); it != table.connections.end() && it->second.server_record.connected)
    it->second.resource_template_cache = templates;
  return templates;
}

// Asks the server each time; resource_cache is neither read nor updated.
std::expected<Json, std::string> read_mcp_resource(McpConnections& table, const std::string& server_id,
                                                   const std::string& uri) {
  auto client = client_of(table, server_id, false, "Server {} is not connected");
  if (!client) return std::unexpected(client.error());
  auto result = ask(**client, "resources/read", Json{{"uri", uri}}, kResourceRequestTimeout);
  if (!result) return std::unexpected("Failed to read resource: " + rpc_failure_text(result.error()));
  if (!result->is_object() || !result->contains("contents") || !(*result)["contents"].is_array())
    return std::unexpected("Failed to read resource: Unexpected response type");
  Json contents = Json::array();
  for (const auto& c : (*result)["contents"]) contents.push_back(pick(c, {"uri", "mimeType", "text", "blob", "_meta"}));
  return contents;
}

// Both directions share this path and differ only in the method name and the failure text. The
// content of a successful answer is not looked at, and the subscription is not recorded in the
// table here.
std::expected<void, std::string> subscribe_mcp_resource(McpConnections& table, const std::string& server_id,
                                                        const std::string& uri, bool subscribe) {
  auto client = client_of(table, server_id, false, "Server {} is not connected");
  if (!client) return std::unexpected(client.error());
  auto result = ask(**client, subscribe ? "resources/subscribe" : "resources/unsubscribe", Json{{"uri", uri}},
                    kResourceRequestTimeout);
  if (!result)
    return std::unexpected((subscribe ? "Failed to subscribe to resource: " : "Failed to unsubscribe from resource: ") +
                           rpc_failure_text(result.error()));
  return {};
}

}  // namespace zarvo::mcp
