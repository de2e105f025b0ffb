/*
 * Finds the JavaScript and Python runtimes on the machine and explains how a command resolves to a
 * path. Detection resolves each known name, runs the program with --version and labels its path by
 * the text in it. Diagnostics check each candidate path and keep a record of every try. Both
 * results have a writer that turns them into JSON text with a fixed key order.
 */
#include "mcp/runtime_detection.h"

#include "json/writer.h"
#include "mcp/runtime_resolver.h"
#include "util/child_process.h"
#include "util/text.h"

namespace zarvo::mcp {

namespace {

// Without a newline the whole text is the line. The check for '\r' handles Windows line ends, so
// "1.2\r\n" gives "1.2".
std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

}  // namespace

// Takes the last word of the first line and strips leading v's: "Python 3.12.1" gives "3.12.1" and
// "v20.11.0" gives "20.11.0". No value means the program failed or printed nothing.
std::optional<std::string> get_runtime_version(std::string_view path) {
  util::ChildOptions options;
  options.argv = {std::string(path), "--version"};
  // Keeps a program that hangs from blocking detection for good.
  options.timeout = std::chrono::seconds(10);
  options.max_output = 64 * 1024;
  auto run = util::run_child(options);
  if (!run || !run->success()) return std::nullopt;
  // Some programs, old Python releases among them, print their version to stderr.
  std::string text = blank(run->out) ? run->err : run->out;
  if (text.empty()) return std::nullopt;
  auto line = first_line(text);
  auto words = util::split_unicode_whitespace(line);
  // There was output but its first line is blank; the empty string keeps this apart from no value.
  if (words.empty()) return std::string();
  std::string_view word = words.back();
  while (word.starts_with('v')) word.remove_prefix(1);
  return std::string(word);
}

// The first match wins, so the order of the tests is part of the result.
std::string classify_runtime_source(std::string_view path) {
  std::string lower(path);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("/.nvm/") || has("\\nvm\\")) return "NvmInstallation";
  if (has("/opt/homebrew/") || has("/usr/local/")) return "HomebrewInstallation";
  if (has("/.volta/") || has("\\volta\\")) return "VoltaInstallation";
  if (has("/.fnm/") || has("\\fnm\\") || has("/fnm/node-versions/")) return "FnmInstallation";
  if (has("/.bun/") || has("\\bun\\")) return "BunInstallation";
  if (has("/snap/")) return "SnapInstallation";
  if (has("/flatpak/")) return "FlatpakInstallation";
  if (has(".appimage")) return "AppImageInstallation";
  // Comes after the version managers, since a path like "C:\Users\x\AppData\Roaming\nvm\node.exe"
  // would otherwise match here.
  if (has("c:\\windows\\") || has("c:\\program files") || has("\\appdata\\")) return "WindowsInstallation";
  if (path.starts_with("/usr/bin/") || path.starts_with("/bin/")) return "SystemInstallation";
  if (path.starts_with('/')) return "CustomPath";
  return "SystemPath";
}

std::vector<RuntimeInfo> detect_available_runtimes() {
  std::vector<RuntimeInfo> out;
  for (const char* name : {"node", "npm", "npx", "bun", "bunx", "python", "python3"}) {
    auto path = resolve_runtime_path(name);
    if (!path) continue;
    // A runtime whose version cannot be read is still listed.
    out.push_back(RuntimeInfo{name, *path, get_runtime_version(*path), classify_runtime_source(*path)});
  }
  return out;
}

json::Json resolve_runtime_diagnostics(std::string_view command) {
  json::Json tried = json::Json::array();
  std::optional<std::string> resolved;
  auto probe = [&](const std::string& path) {
    bool ok = is_executable(path);
    tried.push_back(json::Json{{"path", path}, {"ok", ok}});
    // The first usable path becomes the result, but later ones are still recorded in `tried`.
    if (ok && !resolved) resolved = path;
  };
  if (command.starts_with('/')) probe(std::string(command));
  for (const auto& candidate : sorted_candidate_paths(command)) probe(candidate);
  if (auto found = find_in_path(command)) probe(*found);
  return json::Json{{"command", command}, {"resolved", resolved ? json::Json(*resolved) : json::Json()},
                    {"tried", std::move(tried)}};
}

// Expects an object shaped like the one resolve_runtime_diagnostics returns.
std::string runtime_diagnostics_text(const json::Json& report) {
  json::JsonWriter w;
  w.begin_object().key("command").value(report["command"]).key("resolved").value(report["resolved"]);
  w.key("tried").begin_array();
  for (const auto& t : report["tried"]) {
    w.begin_object().key("path").value(t["path"]).key("ok").value(t["ok"]).end_object();
  }
  w.end_array().end_object();
  return std::move(w).str();
}

std::string runtime_infos_json(const std::vector<RuntimeInfo>& infos) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& info : infos) {
    w.begin_object();
    w.key("name");
    w.value(info.name);
    w.key("path");
    w.value(info.path);
    w.key("version");
    // An unknown version is written as null, so the key is there for each runtime.
    if (info.version) w.value(*info.version);
    else w.null();
    w.key("source");
    w.value(info.source);
    w.end_object();
  }
  w.end_array();
  return std::move(w).str();
}

}  // namespace zarvo::mcp
