#pragma once
// What an execution checks before it lays anything out: the effective policy,
// and for "script" code the static scans (network modules, module syntax,
// internal runtime names) and the loaded bindings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai/code_mode_records.h"
#include "json/json.h"

namespace zarvo::api {
struct SandboxPolicy;
}

namespace zarvo::sandbox {

// The member `key` of an object, or a JSON null.
const json::Json& json_member(const json::Json& object, std::string_view key);

// The lines of `text` split at each line feed (a last empty line included).
std::vector<std::string_view> split_at_line_feeds(std::string_view text);

// Every rule the policy breaks, in rule order; empty when valid.
std::vector<std::string> validate_sandbox_policy(const api::SandboxPolicy& policy);
// At most this many bytes, ASCII letters, digits, "-" and "_", and no name
// the run's own folders use.
inline constexpr std::size_t MAX_MOUNT_NAME_BYTES = 64;
bool is_valid_mount_name(std::string_view name);

std::optional<std::string> find_direct_network_import(std::string_view code);

struct ModuleSyntaxFinding {
  std::string keyword;  // "import" or "export"
  std::uint64_t line_number = 0;
  std::string line_text;
};
std::optional<ModuleSyntaxFinding> find_module_syntax(std::string_view code);

// (binding, runtimeName) of the first catalogue tool whose runtime name the
// code calls directly.
std::optional<std::pair<std::string, std::string>> find_internal_runtime_name_call(
    const commands::ai::McpCodeModeCatalog& catalog, std::string_view code);

// The catalogue bindings the code calls, in catalogue order.
std::vector<std::string> find_referenced_bindings(const commands::ai::McpCodeModeCatalog& catalog,
                                                  std::string_view code);

// The five checks of a "script" in their order; the resolved bindings of
// `loaded_tools`, or the first failure's message.
std::expected<std::vector<commands::ai::McpCodeModeToolBinding>, std::string> check_script(
    const commands::ai::McpCodeModeCatalog& catalog, std::string_view code,
    const std::vector<std::string>& loaded_tools);

}  // namespace zarvo::sandbox
