/*
 * Turns a run's snapshot into checked thread settings and reads the ids and input that a turn
 * needs. resolve_codex_thread_config validates model, policy and sandbox, then the working folder,
 * and stops at the first error. The resulting config feeds both build_codex_thread_params and
 * codex_session_matches, so the values sent and the values compared are the same normalized ones.
 * The turn id and input readers work on JSON alone, and nothing here keeps state between calls.
 */
#include "runtime/executor/codex_thread_config.h"

#include <fmt/format.h>

#include <array>

#include "api/runtime_assembly/settings_stores.h"
#include "json/members.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::runtime::executor {

namespace fs = std::filesystem;

namespace {

// Component-wise: `path` is `root` or lies below it.
bool within(const fs::path& path, const fs::path& root) {
  // Both paths are walked in step, so "/usr/lib" is within "/usr" but "/usrlocal" is not, as a
  // plain string prefix test would claim. A path that runs out before the root does is outside it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<std::string, std::string> resolve_working_directory(const json::Json& snapshot,
                                                                  const CodexFolders& folders) {
  // "cwd" is read only when "workingDirectory" gives no string. A whitespace-only
  // "workingDirectory" still wins, trims to empty and selects the default folder.
  std::optional<std::string> configured = json::string_member(snapshot, "workingDirectory");
  if (!configured) configured = json::string_member(snapshot, "cwd");
  std::string chosen = configured ? std::string(util::trim_unicode(*configured)) : std::string();
  std::error_code ec;
  fs::path path;
  if (chosen.empty() || chosen == CODEX_LEGACY_SHARED_WORK_DIR) {
    // The default belongs to this user alone (0700), never a folder shared
    // under /tmp that another account could have prepared.
    auto own = api::codex_work_dir(folders.data_dir);
    if (!own) return std::unexpected(fmt::format("failed to create default Codex working directory {}: {}",
                                                 (folders.data_dir / "codex-work").string(), own.error()));
    path = *own;
    chosen = path.string();
  } else {
    path = chosen;
    if (!fs::exists(path, ec)) {
      return std::unexpected(
          fmt::format("Codex working directory must already exist: {}. Choose an existing project folder.", chosen));
    }
  }
  // symlink_status looks at the last component itself without following it. This has to come
  // before canonical(), which resolves links and would hide that the chosen folder was one.
  auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(fmt::format("failed to inspect Codex working directory {}: {}", chosen, ec.message()));
  if (fs::is_symlink(status)) return std::unexpected(fmt::format("Codex working directory cannot be a symlink: {}", chosen));
  if (!fs::is_directory(status)) return std::unexpected(fmt::format("Codex working directory is not a directory: {}", chosen));
  auto canonical = fs::canonical(path, ec);
  if (ec) {
    return std::unexpected(fmt::format("failed to canonicalize Codex working directory {}: {}", chosen, ec.message()));
  }
  // From here on the checks use the canonical path, so ".." parts or a linked parent folder cannot
  // disguise where the directory really is.
  if (canonical == canonical.root_path()) {
    return std::unexpected(std::string("Codex working directory cannot be the filesystem root"));
  }
  // On macOS /etc and /var are links into /private, so the canonical form appears there; both
  // spellings are listed to cover either layout.
  static constexpr std::array<std::string_view, 9> protected_roots{
      "/System", "/bin", "/sbin", "/usr", "/etc", "/var", "/private/etc", "/private/var", "/Library"};
  for (auto root : protected_roots) {
    if (within(canonical, fs::path(root))) {
      return std::unexpected(
          fmt::format("Codex working directory is inside a protected system location: {}", canonical.string()));
    }
  }
  if (folders.home) {
    // Home is resolved too, because comparing a canonical path with an unresolved one could miss a
    // match. weakly_canonical accepts parts that don't exist; if it still fails, home is used as
    // given.
    fs::path home = fs::weakly_canonical(*folders.home, ec);
    if (ec) home = *folders.home;
    // Only home itself is refused here. With home /home/u, /home/u/app passes, while
    // /home/u/.config/x is stopped by the loop below.
    if (canonical == home) return std::unexpected(std::string("Codex working directory cannot be your home directory"));
    for (const char* sensitive : {".ssh", ".aws", ".gnupg", ".config", "Library"}) {
      if (within(canonical, home / sensitive)) {
        return std::unexpected(
            fmt::format("Codex working directory is inside a sensitive user directory: {}", canonical.string()));
      }
    }
  }
  std::string text = canonical.string();
  // The path is later placed in the thread params as a JSON string, and JSON text has to be valid
  // UTF-8.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(fmt::format("Codex working directory is not valid UTF-8: {}", text));
  }
  return text;
}

}  // namespace

// Blankness is judged on a trimmed view, but the text is returned with its surrounding whitespace
// intact.
std::optional<std::string> codex_non_blank_text_at(const json::Json& object, const char* key) {
  auto text = json::string_member(object, key);
  if (!text || util::trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

std::expected<CodexThreadConfig, std::string> resolve_codex_thread_config(const json::Json& snapshot,
                                                                          const CodexFolders& folders) {
  CodexThreadConfig config;
  config.model = json::string_member(snapshot, "model").value_or("");
  // "codex:abc" becomes "abc". A bare "codex:" becomes empty and is refused by the next check.
  if (config.model.size() > 5 && config.model.starts_with("codex:")) config.model.erase(0, 6);
  if (util::trim_unicode(config.model).empty()) return std::unexpected(std::string("Codex requires a model id"));

  std::string policy(util::trim_unicode(json::string_member(snapshot, "approvalPolicy").value_or("untrusted")));
  // "on-request" is folded into "untrusted", so a config holds one of three policies. The default
  // applies only when the member gives no string; a blank one is rejected as unsupported.
  if (policy == "untrusted" || policy == "on-request") config.approval_policy = "untrusted";
  else if (policy == "on-failure" || policy == "never") config.approval_policy = policy;
  else return std::unexpected(fmt::format("unsupported Codex approval policy `{}`", policy));

  auto sandbox_text = json::string_member(snapshot, "codexSandbox");
  if (!sandbox_text) sandbox_text = json::string_member(snapshot, "sandbox");
  std::string sandbox(util::trim_unicode(sandbox_text.value_or("workspace-write")));
  if (sandbox == "danger-full-access") {
    return std::unexpected(
        std::string("Codex danger-full-access is disabled in Zarvo until explicit warning UX is available"));
  }
  if (sandbox != "workspace-write" && sandbox != "read-only") {
    return std::unexpected(fmt::format("unsupported Codex sandbox `{}`", sandbox));
  }
  config.sandbox = sandbox;

  // Resolved last, so a snapshot with a bad model, policy or sandbox fails before the default
  // folder is created.
  auto cwd = resolve_working_directory(snapshot, folders);
  if (!cwd) return std::unexpected(cwd.error());
  config.cwd = std::move(*cwd);
  return config;
}

json::Json build_codex_thread_params(const CodexThreadConfig& config,
                                     const std::optional<std::string>& developer_instructions) {
  json::Json params = {{"model", config.model},
                       {"cwd", config.cwd},
                       {"approvalPolicy", config.approval_policy},
                       {"sandbox", config.sandbox}};
  if (developer_instructions) params["developerInstructions"] = *developer_instructions;
  return params;
}

// All four settings must be equal, and a record without saved metadata or its "config" never
// matches. The stored cwd must equal the canonical path, since it is compared as text.
bool codex_session_matches(const store::AgentSdkSessionRecord& session, const CodexThreadConfig& config) {
  if (session.model != config.model || session.cwd != config.cwd || !session.metadata) return false;
  const json::Json* saved = session.metadata->is_object() && session.metadata->contains("config")
                                ? &(*session.metadata)["config"]
                                : nullptr;
  return saved && json::string_member(*saved, "approvalPolicy") == config.approval_policy &&
         json::string_member(*saved, "sandbox") == config.sandbox;
}

std::optional<std::string> codex_turn_id_of(const json::Json& value) {
  // A blank "turnId" counts as missing and falls through to the nested turn.
  if (auto id = codex_non_blank_text_at(value, "turnId")) return id;
  if (value.is_object()) {
    if (auto turn = value.find("turn"); turn != value.end()) return codex_non_blank_text_at(*turn, "id");
  }
  return std::nullopt;
}

std::expected<std::string, std::string> resume_codex_turn_id(std::string_view wait_id, const json::Json& payload) {
  // The object check comes first because value() throws on other JSON types. Ids inside
  // "codexParams" take precedence over the payload's own "codexTurnId".
  const json::Json params = payload.is_object() ? payload.value("codexParams", json::Json()) : json::Json();
  if (auto id = codex_turn_id_of(params)) return *id;
  if (auto id = codex_non_blank_text_at(payload, "codexTurnId")) return *id;
  return std::unexpected(fmt::format("Codex wait {} missing codexParams.turnId; cannot safely resume turn", wait_id));
}

json::Json codex_input_items(const json::Json& content, std::string_view task,
                             const std::optional<std::string>& user_prefix) {
  auto text_item = [](std::string text) {
    return json::Json{{"type", "text"}, {"text", std::move(text)}, {"text_elements", json::Json::array()}};
  };
  json::Json items = json::Json::array();
  if (content.is_array()) {
    for (const auto& part : content) {
      auto type = json::string_member(part, "type");
      if (type == "image") {
        auto url = json::string_member(part, "imageUrl");
        // The second spelling is tried only when "imageUrl" is absent. If that key is present but
        // not a string, the image is dropped.
        if (!url && !(part.contains("imageUrl"))) url = json::string_member(part, "image_url");
        if (url) items.push_back({{"type", "image"}, {"url", *url}});
      } else if (type == "text") {
        if (auto text = codex_non_blank_text_at(part, "text")) items.push_back(text_item(*text));
      }
    }
  }
  // Tested before the prefix is added, so a prefix alone never displaces the task.
  if (items.empty()) items.push_back(text_item(std::string(task)));
  if (!user_prefix || util::trim_unicode(*user_prefix).empty()) return items;
  const std::string prefix(util::trim_unicode(*user_prefix));
  // Only the first text item changes: an image followed by "hi", with prefix "Be brief", keeps the
  // image first and the text becomes "Be brief", an empty line, then "hi". A blank task leaves
  // just the prefix.
  for (auto& item : items) {
    if (json::string_member(item, "type") != "text") continue;
    auto text = codex_non_blank_text_at(item, "text");
    item["text"] = text ? prefix + "\n\n" + *text : prefix;
    return items;
  }
  // Reached when the items are all images; the prefix then becomes a text item of its own ahead of
  // them.
  items.insert(items.begin(), text_item(prefix));
  return items;
}

}  // namespace zarvo::runtime::executor
