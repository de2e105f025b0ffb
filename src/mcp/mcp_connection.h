#pragma once
// Live connections to configured MCP servers: the connection table, the
// client service of a connected server, connecting, disconnecting, the state
// events, tool listing and tool calls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/event_outbox.h"
#include "json/json.h"
#include "mcp/jsonrpc_session.h"
#include "mcp/mcp_error.h"
#include "mcp/mcp_plugin.h"
#include "mcp/stdio_transport.h"
#include "util/work_pool.h"

namespace zarvo::mcp {

inline constexpr const char* kMcpProtocolVersion = "2025-11-25";
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto kToolCallTimeout = std::chrono::minutes(15);

struct McpToolInfo {
  std::string name;
  std::string description;
  json::Json parameters;  // the input schema object, or null when it has no members
  std::optional<json::Json> output_schema;
  std::string server_id;
  std::optional<json::Json> meta{};
};

// Members in ascending key order (the form carried inside event payloads).
json::Json mcp_tool_info_to_json(const McpToolInfo& tool);
// The array the page receives, each object's keys in field order.
std::string mcp_tool_list_text(const std::vector<McpToolInfo>& tools);
McpToolInfo mcp_tool_info_from_listing(const std::string& server_id, const json::Json& tool);

// A running, initialised client session and the transport under it.
// Releasing the last reference ends the server process.
class McpClientService {
 public:
  McpClientService(std::shared_ptr<McpTransport> transport, std::shared_ptr<JsonRpcSession> session)
      : transport_(std::move(transport)), session_(std::move(session)) {}
  ~McpClientService() { release(); }
  JsonRpcSession& session() { return *session_; }
  const json::Json& initialize_result() const { return initialize_result_; }
  void set_initialize_result(json::Json result) { initialize_result_ = std::move(result); }
  // Ends the transport (waiting at most about `grace` on the server) and
  // fails what still waits on the session. Only the first call acts.
  void release(std::chrono::milliseconds grace = kCloseGrace);
  int pid() const { return transport_ ? transport_->pid() : -1; }
  McpTransport* transport() const { return transport_.get(); }

 private:
  std::shared_ptr<McpTransport> transport_;
  std::shared_ptr<JsonRpcSession> session_;
  json::Json initialize_result_;
  std::once_flag released_;
};

struct McpServerConnection {
  MCPServer server_record;
  std::map<std::string, McpToolInfo> tool_table;
  std::shared_ptr<McpClientService> client_service;
  // Present while a connection attempt runs; the attempt's own number.
  std::optional<std::uint64_t> connection_task;
  // The client that attempt is shaking hands with, if any.
  std::weak_ptr<McpClientService> connecting_service;
  // The last resource listing of the connection, by "uri", and the last template listing.
  std::map<std::string, json::Json> resource_cache;
  json::Json resource_template_cache = json::Json::array();
  // The session a disconnect asked while calls ran on it: it takes no new
  // calls and counts as not connected, and the last call to end completes
  // the disconnect, unless a connect meanwhile kept it (or it was replaced).
  std::weak_ptr<McpClientService> disconnect_when_idle;
  // The session whose tool listing passed its bound: asking again would only
  // page through the same endless listing, so its empty cache stands.
  std::weak_ptr<McpClientService> tools_over_bound;
};

// Connected as every caller sees it: the record says so, the client is
// there, and no disconnect waits on it.
bool mcp_entry_connected(const McpServerConnection& entry);

// A tool call in flight, found by the caller's call id.
struct McpCallInFlight {
  std::string server_id;
  std::optional<std::string> conversation_id;
  std::optional<std::int64_t> request_id;
  bool cancelled = false;
};

// Threads of the plugin's own for the work that waits on servers: commands
// that talk to a server, tool calls (up to 15 minutes each) and the
// cancellation notices they send, none of which may hold a shared worker.
inline constexpr std::size_t kMcpWorkThreads = 256;
inline constexpr std::size_t kMcpWorkQueue = 1024;
inline constexpr const char* kMcpWorkFull = "Too many MCP requests in progress; try again later";
// A server's tool calls run on threads of that server alone, at most this
// many at once; a call past them is refused. A server whose calls all wait
// so holds up neither another server's calls nor any command.
inline constexpr std::size_t kMaxCallsPerServer = 32;

// The managed state beside the registry: the connection table and the calls in flight.
struct McpConnections {
  std::shared_ptr<util::WorkPool> work = std::make_shared<util::WorkPool>(kMcpWorkThreads, kMcpWorkQueue);
  std::mutex mutex;
  std::map<std::string, McpServerConnection> connections;
  std::map<std::string, McpCallInFlight> calls;
  std::map<std::string, int> active_calls;  // server id -> calls in flight
  // server id -> the threads of its tool calls (while the server is known)
  std::map<std::string, std::shared_ptr<util::WorkPool>> call_pools;
  // (server id, "tools" or "prompts") -> a refresh of that list runs; true
  // when another one is owed after it.
  std::map<std::pair<std::string, std::string>, bool> refreshes;
  std::uint64_t next_attempt = 1;
  // How long a tool call waits for its answer; tests shorten it.
  std::chrono::milliseconds tool_call_timeout = kToolCallTimeout;
  // The page's events about the servers, made under `mutex` and sent once it
  // is released (see `LockedTable`).
  framework::EventOutbox outbox;
};

// Asks the page to sign in to the server again ("mcp_event_auth_required").
void emit_mcp_auth_required(const framework::AppHandle* app, const std::string& server_id, const McpError& error);

// A failed request as the page receives it: JSON-RPC errors by their code,
// transport failures by the answer's status and their text.
McpError mcp_error_from_rpc_failure(const RpcFailure& failure, McpErrorContext context);

// Starts the client process, runs the handshake (30 s limit), answers the
// session. `app` may be null (tests).
// Told of each client built before its handshake starts.
using ClientStarted = std::function<void(const std::shared_ptr<McpClientService>&)>;
std::expected<std::shared_ptr<McpClientService>, McpError> create_mcp_client(const MCPServer& server,
                                                                            const framework::AppHandle* app,
                                                                            const ClientStarted& started = {});

// Lists every page of tools/list (a repeated cursor ends the listing as a
// failure). `over_bound`, when given, tells whether it failed at its bound.
std::expected<std::vector<McpToolInfo>, std::string> fetch_mcp_server_tools(const std::string& server_id,
                                                                           McpClientService& client,
                                                                           bool* over_bound = nullptr);

struct McpListFailure {
  bool timed_out = false;
  std::string text;
  bool over_bound = false;
};
// What one listing may hold across all its pages.
inline constexpr std::size_t kListingItemLimit = 10000;
inline constexpr std::size_t kListingByteLimit = 32u << 20;
// Every page of a paged listing ("tools/list", "prompts/list", ...), the
// members under `key` in page order, all under one deadline. A repeated
// cursor ends the listing as a failure: such a server would page forever;
// so does a listing past kListingItemLimit items or pages (empty pages each
// with a new cursor page forever too), or kListingByteLimit bytes of items
// and cursors.
std::expected<std::vector<json::Json>, McpListFailure> list_all_pages(McpClientService& client, const std::string& method,
                                                                      const std::string& key,
                                                                      std::chrono::steady_clock::time_point deadline);
// A fresh listing replaces the cache of a server still connected, with its state event.
void replace_server_tools(McpConnections& table, const framework::AppHandle* app, const std::string& server_id,
                          const std::vector<McpToolInfo>& tools);

// Registry side: adds or replaces a server's entry, keeping its live members.
void put_server_record(McpConnections& table, const framework::AppHandle* app, MCPServer record);

// Answers at once; the attempt runs on a thread of its own and reports through events.
std::expected<void, std::string> connect_mcp_server(const std::shared_ptr<McpConnections>& table,
                                                    framework::AppHandle* app, const std::string& server_id,
                                                    bool allow_disabled);
// The threads of a known server's tool calls; none for an unknown server.
std::shared_ptr<util::WorkPool> mcp_call_pool(McpConnections& table, const std::string& server_id);
std::expected<void, std::string> disconnect_mcp_server(McpConnections& table, const framework::AppHandle* app,
                                                       const std::string& server_id);
// The last call of a server has ended: completes the disconnect that waited
// on its session, if one still does.
void finish_disconnect_when_idle(McpConnections& table, const framework::AppHandle* app, const std::string& server_id);
// Cancels the server's calls and disconnects it without waiting for them (the
// server is being switched off).
void end_mcp_server_connection(McpConnections& table, const framework::AppHandle* app, const std::string& server_id);
// Cancels the server's calls, then disconnects it and forgets its entry.
void remove_mcp_server_connection(McpConnections& table, const framework::AppHandle* app, const std::string& server_id);
// Ends every attempt and client together, each with the exit grace (the
// application is exiting).
void cleanup_mcp_connections(McpConnections& table);

json::Json server_states_json(McpConnections& table);
// Sends "mcp_server_state" for one server (takes the table's lock).
void emit_mcp_server_state(McpConnections& table, const framework::AppHandle* app, const std::string& server_id);
bool is_server_ready(McpConnections& table, const std::string& server_id);

std::expected<std::vector<McpToolInfo>, std::string> list_mcp_server_tools(McpConnections& table,
                                                                          const std::string& server_id,
                                                                          bool allow_disabled);
std::expected<std::vector<McpToolInfo>, std::string> list_all_mcp_tools(McpConnections& table);

// The converted result (a failure is a result too, with "isError" true);
// only a call that cannot start is an error text.
std::expected<json::Json, std::string> call_mcp_tool(McpConnections& table, const framework::AppHandle* app,
                                                     const std::string& server_id, const std::string& tool_name,
                                                     json::Json arguments, const std::string& call_id,
                                                     std::optional<std::string> conversation_id = std::nullopt);
// Cancels every call in flight of one server.
void cancel_mcp_server_calls(McpConnections& table, const std::string& server_id);
// Cancels one call in flight (unknown ids are no error).
void cancel_mcp_tool_call(McpConnections& table, const std::string& call_id);
// Cancels the calls in flight of one conversation.
void cancel_mcp_requests(McpConnections& table, const std::string& conversation_id);
// Cancels every call in flight, of every server.
void cancel_all_mcp_tool_calls(McpConnections& table);

}  // namespace zarvo::mcp
