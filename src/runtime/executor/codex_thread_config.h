#pragma once
// The Codex agent's thread settings of a run, checked before anything is sent
// to the app-server: model, approval policy, sandbox mode and a working
// folder that is a real, non-sensitive directory; and the small readings of
// the thread, turn and input that a Codex turn is driven by.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "runtime/store/thread_context_items.h"

namespace zarvo::runtime::executor {

inline constexpr std::string_view CODEX_SDK_ID = "codex";
// Older snapshots name this shared folder; it stands for the user's own
// working folder under the data folder now.
inline constexpr std::string_view CODEX_LEGACY_SHARED_WORK_DIR = "/tmp/zarvo-codex-work";

struct CodexThreadConfig {
  std::string model;
  std::string cwd;  // canonical
  std::string approval_policy;
  std::string sandbox;
};

struct CodexFolders {
  std::filesystem::path data_dir;             // the per-user default working folder lives here
  std::optional<std::filesystem::path> home;  // none: the home checks are skipped
};

std::expected<CodexThreadConfig, std::string> resolve_codex_thread_config(const json::Json& snapshot,
                                                                          const CodexFolders& folders);

// {"model", "cwd", "approvalPolicy", "sandbox"} and "developerInstructions"
// when there are some.
json::Json build_codex_thread_params(const CodexThreadConfig& config,
                                     const std::optional<std::string>& developer_instructions);

// Whether a stored Codex thread was started with exactly these settings.
bool codex_session_matches(const store::AgentSdkSessionRecord& session, const CodexThreadConfig& config);

// An object's string member that is not blank.
std::optional<std::string> codex_non_blank_text_at(const json::Json& object, const char* key);

// The value's "turnId", else its "turn" → "id", when a non-blank string.
std::optional<std::string> codex_turn_id_of(const json::Json& value);

// The turn a resumed approval wait belongs to, from its request payload.
std::expected<std::string, std::string> resume_codex_turn_id(std::string_view wait_id, const json::Json& payload);

// The turn/start input items from the initiating message's stored content:
// its images and non-blank texts, else the run's task; a user prefix goes
// before the first text.
json::Json codex_input_items(const json::Json& content, std::string_view task,
                             const std::optional<std::string>& user_prefix);

}  // namespace zarvo::runtime::executor
