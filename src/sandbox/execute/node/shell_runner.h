#pragma once
// "main.mjs" of a "bash" execution: runs the script in just-bash (a bash
// interpreter over virtual file systems, loaded from its bundle) with the run
// directory's folders and the staged mounts mounted into it.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"

namespace zarvo::sandbox {

inline constexpr const char* kJustBashBundleRelative = "scripts/node_modules/just-bash/dist/bundle/index.js";

struct BashRunRequest {
  std::string code;
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;
  std::map<std::string, std::string> env;
  bool raw_script = false;
};

// A staged mount, shown at "/mnt/<mount_name>" (its copy in the run
// directory's "mounts" folder).
struct BashMount {
  std::string mount_name;
  bool read_write = false;  // the staged mount's effective mode
};

std::expected<std::filesystem::path, std::string> resolve_just_bash_bundle_path(const framework::AppHandle* app);

// The nearest "node_modules" folder that encloses the bundle: the path the
// runtime (and the confinement) must let the process read.
std::filesystem::path just_bash_read_path(const std::filesystem::path& bundle);

// The script names no host path (the run directory's folders and the bundle
// are found when it runs), so it serves under every confinement's view.
std::expected<std::string, std::string> build_bash_runner_script(const BashRunRequest& request,
                                                                 const std::vector<BashMount>& mounts,
                                                                 const std::filesystem::path& bundle);


}  // namespace zarvo::sandbox
