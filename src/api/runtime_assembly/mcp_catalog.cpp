/*
 * Turns an assistant's enabled MCP servers into a code-mode catalogue. load_code_mode_catalog
 * starts a detached thread and waits for it no longer than the budget. That thread connects the
 * servers in parallel, lists the tools once every connection attempt has settled, and passes them
 * to build_code_mode_catalog, which filters them by the assistant's settings. Both builders end in
 * assemble_code_mode_catalog, which makes the names distinct, sorts the tools and groups them by
 * server. Connection warnings surface only when the catalogue came out without a single tool.
 */
#include "api/runtime_assembly/mcp_catalog.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace zarvo::api {

namespace {

// What one server's connection came to: nothing when it is connected (or
// unknown, which is skipped), else the warning.
std::optional<std::string> connect_server(McpServerAccess& mcp, const std::string& id, const McpCatalogTiming& timing) {
  auto entry = mcp.server(id);
  if (!entry) return std::nullopt;
  if (!entry->enabled) return entry->name + ": server is globally disabled";
  if (entry->connected) return std::nullopt;
  if (auto started = mcp.connect(id); !started) return entry->name + ": " + started.error();
  // With the default timing, 50 looks 100 ms apart take about 5000 ms, as long as the whole
  // budget, so for a server that hangs the caller's wait may end before this loop does.
  for (int look = 0; look < timing.max_polls; ++look) {
    auto now = mcp.server(id);
    if (!now) return fmt::format("{}: Server {} not found", entry->name, id);
    if (now->connected) return std::nullopt;
    // Neither connected nor connecting means that the attempt is over, so further polling would
    // gain nothing.
    if (!now->connecting) return entry->name + ": " + now->last_error.value_or("Server failed to connect");
    std::this_thread::sleep_for(timing.poll);
  }
  // Looks once more after the last sleep, so that an error recorded in the meantime replaces the
  // general timeout text.
  auto last = mcp.server(id);
  return entry->name + ": " + (last && last->last_error ? *last->last_error : "Server connection timed out");
}

// The load itself; runs on a thread of its own so that the budget can stop
// waiting for it.
std::expected<McpCodeModeCatalog, std::string> load_catalog(const std::vector<std::string>& ids,
                                                            const std::map<std::string, PersistedAssistantMcpServerSetting>& settings,
                                                            const std::shared_ptr<McpServerAccess>& mcp,
                                                            const McpCatalogTiming& timing) {
  // Every server connects at the same time; their warnings keep the
  // assistant's order.
  std::vector<std::optional<std::string>> outcomes(ids.size());
  std::vector<std::thread> workers;
  workers.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each worker writes only its own element of a vector that is already at full size, so no lock
    // is needed. The index is captured by value because the loop goes on changing it; the
    // references stay valid because every worker is joined below.
    workers.emplace_back([&, i] { outcomes[i] = connect_server(*mcp, ids[i], timing); });
  }
  for (auto& worker : workers) worker.join();
  std::vector<std::string> warnings;
  for (auto& outcome : outcomes) {
    if (outcome) warnings.push_back(std::move(*outcome));
  }
  // Must come after the joins: only connected servers have their tools listed.
  auto listed = mcp->list_tools();
  if (!listed) return std::unexpected(listed.error());
  std::map<std::string, std::string> names;
  for (const auto& id : ids) {
    // An id that is unknown by now gets no name, and its tools are then labelled with the server
    // id.
    if (auto entry = mcp->server(id)) names[id] = entry->name;
  }
  auto catalog = build_code_mode_catalog(*listed, settings, names);
  // Tools win over warnings: if one server fails and another offers tools, the catalogue is
  // returned and the warning is dropped. No tools and no warnings is a success with an empty
  // catalogue.
  if (!catalog.tools.empty() || warnings.empty()) return catalog;
  return std::unexpected(fmt::format("{}", fmt::join(warnings, "; ")));
}

}  // namespace

std::string code_mode_identifier(std::string_view text) {
  text = util::trim_unicode(text);
  std::string out;
  bool separator = false;
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!kept) {
      separator = true;  // any other byte, every byte of a non-ASCII character included
      continue;
    }
    // The underscore is written only when a kept character follows, so leading separators vanish
    // and runs shrink to one: "my  server!" becomes "my_server".
    if (separator && !out.empty()) out.push_back('_');
    separator = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // Trailing underscores are stripped even if they stood in the text, so "___" ends up empty and
  // becomes "mcp". This fallback must precede the digit check, which reads the first character.
  if (out.empty()) out = "mcp";
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

json::Json default_code_mode_input_schema() {
  // Accepts only an object without any properties, so a tool that declares no parameters is called
  // without arguments.
  return json::Json{{"type", "object"}, {"properties", json::Json::object()}, {"additionalProperties", false}};
}

McpCodeModeCatalog assemble_code_mode_catalog(std::vector<commands::ai::McpCodeModeToolBinding> bindings) {
  using commands::ai::McpCodeModeServerBinding;
  // Keyed by namespace and member together. Servers labelled "a b" and "a-b" share the namespace
  // a_b, so a "search" tool on each becomes a_b.search and a_b.search_2. Numbers follow the input
  // order, because naming happens before the sort.
  std::set<std::string> used;
  for (auto& b : bindings) {
    b.namespace_name = code_mode_identifier(b.server_label);
    const std::string base = code_mode_identifier(b.remote_name);
    std::string member = base;
    // Suffixes always grow from the base name: search, search_2, search_3.
    for (int n = 2; used.contains(b.namespace_name + "." + member); ++n) member = fmt::format("{}_{}", base, n);
    used.insert(b.namespace_name + "." + member);
    b.member = member;
    b.binding = b.namespace_name + "." + member;
    b.runtime_name = b.namespace_name + "__" + member;
  }
  std::stable_sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return std::tie(a.server_label, a.runtime_name) < std::tie(b.server_label, b.runtime_name);
  });
  McpCodeModeCatalog catalog;
  for (const auto& b : bindings) {
    // Searched by id rather than compared with the previous binding, because two servers with the
    // same label can have their tools interleaved by the sort.
    auto server = std::find_if(catalog.servers.begin(), catalog.servers.end(),
                               [&](const McpCodeModeServerBinding& s) { return s.server_id == b.server_id; });
    if (server == catalog.servers.end()) {
      McpCodeModeServerBinding s;
      s.server_id = b.server_id;
      s.server_label = b.server_label;
      s.namespace_name = b.namespace_name;
      catalog.servers.push_back(std::move(s));
      // push_back may reallocate the vector and invalidate the old iterator, so it is taken anew.
      server = catalog.servers.end() - 1;
    }
    // A copy, since the flat tool list needs the same binding at the end.
    server->tools.push_back(b);
    server->tool_count += 1;
    if (b.executable) server->executable_tool_count += 1;
  }
  // Servers were added in label order already; this settles the order of those with equal labels
  // by id.
  std::stable_sort(catalog.servers.begin(), catalog.servers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.server_label, a.server_id) < std::tie(b.server_label, b.server_id);
  });
  catalog.tools = std::move(bindings);
  return catalog;
}

namespace {

// The base fields of an MCP tool's binding (its names are given later).
commands::ai::McpCodeModeToolBinding server_tool_binding(const McpToolInfo& tool,
                                                         const std::map<std::string, std::string>& server_names,
                                                         bool executable) {
  commands::ai::McpCodeModeToolBinding b;
  b.remote_name = tool.name;
  b.server_id = tool.server_id;
  auto name = server_names.find(tool.server_id);
  const bool named = name != server_names.end() && !util::trim_unicode(name->second).empty();
  // A missing or blank name falls back to the id, so that the label still tells servers apart.
  b.server_label = named ? name->second : tool.server_id;
  if (!util::trim_unicode(tool.description).empty()) b.description = tool.description;
  if (tool.meta && tool.meta->is_object()) {
    if (auto title = tool.meta->find("title"); title != tool.meta->end() && title->is_string()) {
      b.title = title->get<std::string>();
    }
  }
  b.input_schema = tool.parameters ? *tool.parameters : default_code_mode_input_schema();
  b.output_schema = tool.output_schema;
  b.executable = executable;
  return b;
}

}  // namespace

McpCodeModeCatalog build_code_mode_catalog(const std::vector<McpToolInfo>& tools,
                                           const std::map<std::string, PersistedAssistantMcpServerSetting>& settings,
                                           const std::map<std::string, std::string>& server_names) {
  std::vector<commands::ai::McpCodeModeToolBinding> bindings;
  for (const auto& tool : tools) {
    auto setting = settings.find(tool.server_id);
    if (setting == settings.end()) continue;
    // Trusted per tool: a server whose tools the assistant never listed one
    // by one offers every tool, none of them trusted to run unconfirmed.
    bool executable = false;
    // Once a single tool is listed, the list acts as a filter: unlisted and disabled tools are
    // dropped. The lookup uses the server's own tool name, not the identifier made from it.
    if (!setting->second.tools.empty()) {
      auto entry = setting->second.tools.find(tool.name);
      if (entry == setting->second.tools.end() || !entry->second.enabled) continue;
      executable = entry->second.trusted;
    }
    bindings.push_back(server_tool_binding(tool, server_names, executable));
  }
  return assemble_code_mode_catalog(std::move(bindings));
}

McpCodeModeCatalog build_code_mode_catalog_without_assistant(const std::vector<McpToolInfo>& tools,
                                                             const std::map<std::string, std::string>& server_names) {
  std::vector<commands::ai::McpCodeModeToolBinding> bindings;
  for (const auto& tool : tools) bindings.push_back(server_tool_binding(tool, server_names, true));
  return assemble_code_mode_catalog(std::move(bindings));
}

std::expected<McpCodeModeCatalog, std::string> load_code_mode_catalog(const PersistedAssistant& assistant,
                                                                      std::shared_ptr<McpServerAccess> mcp,
                                                                      const McpCatalogTiming& timing) {
  if (util::trim_unicode(assistant.uuid).empty()) {
    return std::unexpected(std::string("assistantId is required for sandbox code-mode tools"));
  }
  if (!mcp) mcp = std::make_shared<NoMcpServers>();
  auto settings = allowed_mcp_servers(assistant);
  std::vector<std::string> ids;
  // Collected from the list and not from the map, whose key order would lose the assistant's order
  // for the warnings.
  for (const auto& s : assistant.mcp_settings) {
    if (s.enabled) ids.push_back(s.id);
  }
  // Owned jointly by the waiting caller and the detached thread, as either may finish first.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<McpCodeModeCatalog, std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  // The load owns copies of everything it reads: when the budget expires it is
  // left to finish on its own and its result is dropped.
  std::thread([shared, ids, settings, mcp, timing] {
    // Runs before the mutex is taken; holding it during the load would keep the waiting caller
    // from returning when its budget expires.
    auto result = load_catalog(ids, settings, mcp, timing);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // Testing the result itself covers both a load that finished before the wait began and a
  // spurious wakeup.
  if (!shared->done.wait_for(lock, timing.budget, [&] { return shared->result.has_value(); })) {
    return std::unexpected(
        fmt::format("MCP servers did not answer within {} ms; MCP tools are left out of this run", timing.budget.count()));
  }
  return std::move(*shared->result);
}

}  // namespace zarvo::api
