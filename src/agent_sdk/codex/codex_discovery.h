#pragma once
// Where the Codex agent lives on this machine, read afresh at every start of
// its app-server: the executable (searched in PATH and the folders where
// Node.js package and version managers put their launchers), the PATH its
// child gets, the version managers' home variables, and the Codex home folder.
// Pure functions of the environment and the file system: no state, no locks.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::agent_sdk::codex {

// A child's environment as it is built, in order; setting a name again
// replaces its value in place.
using ChildEnv = std::vector<std::pair<std::string, std::string>>;
void set_child_env(ChildEnv& env, std::string_view name, std::string value);
bool has_child_env(const ChildEnv& env, std::string_view name);

// A variable of ours counts as set when it exists and is valid UTF-8 (an
// empty value included).
std::optional<std::string> env_text(const char* name);

// `ZARVO_CODEX_HOME`, else `CODEX_HOME`, else "Zarvo/codex-home" in the user's
// data folder (`XDG_DATA_HOME`, else ~/.local/share).
std::expected<std::filesystem::path, std::string> resolve_codex_home();

// The folders launchers are looked for in: absolute `PATH` entries, then the
// package and version managers' folders under the home folder; no duplicates.
std::vector<std::filesystem::path> codex_search_path();

// The first regular, executable file named `name` in `codex_search_path`.
std::optional<std::filesystem::path> find_codex_executable(std::string_view name);

// The child's `PATH`: the executable's folder first, then `codex_search_path`,
// joined with ":". When an entry holds a ":" (it could not be told apart),
// our own `PATH`, or empty.
std::string codex_child_path(const std::filesystem::path& executable);

// Fills in `VOLTA_HOME`, `ASDF_DIR`, `MISE_DATA_DIR`, `FNM_DIR`, `NVM_DIR` and
// `PNPM_HOME` with their default folders under the home folder, each only when
// our environment lacks it and the folder exists.
void set_node_manager_env(ChildEnv& env);

}  // namespace zarvo::agent_sdk::codex
