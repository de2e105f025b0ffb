#pragma once
// What the page sees of the runtimes on the machine: the common runtimes
// with their versions and kinds of installation, and a report of every
// location tried for one command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::mcp {

struct RuntimeInfo {
  std::string name;
  std::string path;
  std::optional<std::string> version;
  std::string source;
};

std::vector<RuntimeInfo> detect_available_runtimes();
// The last word of the first line "--version" prints, without leading "v";
// none when it cannot run, fails or says nothing. Bounded at 10 seconds.
std::optional<std::string> get_runtime_version(std::string_view path);
std::string classify_runtime_source(std::string_view path);
// {"command", "resolved", "tried": [{"path", "ok"}]}, without the cache.
json::Json resolve_runtime_diagnostics(std::string_view command);

// The report as the page gets it: keys in the order "command", "resolved",
// "tried", and each tried location as {"path", "ok"}.
std::string runtime_diagnostics_text(const json::Json& report);

std::string runtime_infos_json(const std::vector<RuntimeInfo>& infos);

}  // namespace zarvo::mcp
