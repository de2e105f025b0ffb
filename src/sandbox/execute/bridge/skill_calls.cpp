/*
 * Serves the skill functions that sandboxed code calls on the host. `handle_skill_bridge_call`
 * chooses a handler by the tool's kind and turns its value or error text into one bridge response.
 * Get and read-file find their package the same way: `skill_lookup_key` takes the name from the
 * arguments and `find_code_mode_skill` compares it in normalized form, passing over packages whose
 * `trusted` flag is off, as search does too. A file read goes through checks on arguments, package
 * source and path text before it touches the disk. The packages belong to the caller, and nothing
 * is kept between calls.
 */
#include "sandbox/execute/bridge/skill_calls.h"

#include <fmt/format.h>

#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::sandbox {

namespace {

namespace ai = commands::ai;

// Skill package files go back to the code in one answer line.
constexpr std::uint64_t kMaxSkillFileBytes = 8 * 1024 * 1024;
// Used when the limit is missing or is not a non-negative whole number: -3, 2.5 and "5" all give
// 20.
constexpr int kDefaultSkillLimit = 20;
// Larger requests are lowered to this, so 500 becomes 50. Zero is kept and gives an empty list.
constexpr std::uint64_t kMaxSkillLimit = 50;

// Does not depend on the locale and accepts negative `char` values, for which `std::isspace` is
// undefined.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the argument, so the text behind it must stay alive.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only A to Z. Bytes of multi-byte UTF-8 characters pass through unchanged, so accented
// letters still compare by exact case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing text becomes JSON null, so the key is still present in the answer.
json::Json optional_text(const std::optional<std::string>& text) { return text ? json::Json(*text) : json::Json(nullptr); }

json::Json skill_summary(const ai::McpCodeModeSkillPackage& package) {
  json::Json scripts = json::Json::array();
  for (const auto& script : package.scripts) {
    scripts.push_back({{"name", script.name},
                       {"functionName", script.function_name},
                       {"description", optional_text(script.description)},
                       {"path", script.path}});
  }
  return {{"id", package.id},
          {"name", package.name},
          {"commandName", package.command_name},
          {"description", optional_text(package.description)},
          {"whenToUse", optional_text(package.when_to_use)},
          {"argumentHint", optional_text(package.argument_hint)},
          {"source", package.source},
          {"trusted", package.trusted},
          {"virtualDirectory", "skill://" + package.command_name},
          {"scripts", std::move(scripts)}};
}

// `query` must already be in lower case, since only the field is lowered here;
// `search_code_mode_skills` sees to that.
bool contains_lower(const std::string& field, const std::string& query) {
  return lower_ascii(field).find(query) != std::string::npos;
}

bool skill_matches_query(const ai::McpCodeModeSkillPackage& package, const std::string& query) {
  // Must come before the empty-query test, or an empty search would list packages whose flag is
  // off.
  if (!package.trusted) return false;
  if (query.empty()) return true;
  if (contains_lower(package.command_name, query) || contains_lower(package.name, query)) return true;
  if (package.description && contains_lower(*package.description, query)) return true;
  if (package.when_to_use && contains_lower(*package.when_to_use, query)) return true;
  for (const auto& script : package.scripts) {
    if (contains_lower(script.function_name, query) || contains_lower(script.name, query)) return true;
    if (script.description && contains_lower(*script.description, query)) return true;
  }
  return false;
}

std::uint64_t skill_limit(const json::Json& args) {
  const json::Json* value = nullptr;
  // `maxSkills` wins whenever it is present, even with an unusable value:
  // `{"maxSkills":"5","max_skills":3}` gives the default of 20, not 3.
  if (args.is_object()) {
    if (auto it = args.find("maxSkills"); it != args.end()) {
      value = &*it;
    } else if (auto it2 = args.find("max_skills"); it2 != args.end()) {
      value = &*it2;
    }
  }
  // Parsed text gives non-negative integers as unsigned; values built in
  // memory may hold them signed.
  bool whole = value && (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0));
  if (!whole) return kDefaultSkillLimit;
  return std::min<std::uint64_t>(value->get<std::uint64_t>(), kMaxSkillLimit);
}

}  // namespace

std::optional<std::string> skill_lookup_key(const json::Json& args) {
  if (!args.is_object()) return std::nullopt;
  // The keys are tried in this order. A value that is not a string is passed over, but a blank
  // string ends the search: `{"skill":" ","name":"pdf"}` gives no key.
  for (const char* key : {"skill", "name", "commandName", "command_name", "skillName", "skill_name"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    auto trimmed = trim_ascii(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Brings the spellings of a skill's name to one form: " /My  Cool_Skill " loses its outer spaces
// and slash, is lowered, has its words joined by single hyphens and its underscores replaced, and
// ends as "my-cool-skill". Only runs of white space collapse, so "a__b" becomes "a--b".
std::string normalize_skill_key(std::string_view key) {
  key = trim_ascii(key);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string lowered = lower_ascii(key);
  std::string out;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    if (end == 0) break;
    if (!out.empty()) out += '-';
    out += rest.substr(0, end);
    rest.remove_prefix(end);
  }
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

const ai::McpCodeModeSkillPackage* find_code_mode_skill(const SkillPackages& packages, std::string_view key) {
  auto wanted = normalize_skill_key(key);
  // A key such as "/" normalizes to nothing. Without this test it would match a package that has
  // an empty name or id.
  if (wanted.empty()) return nullptr;
  for (const auto& package : packages) {
    if (!package.trusted) continue;
    // The first package in list order wins, whichever of its three names matched, so an id match
    // early in the list beats a command name further down. The returned pointer is valid only
    // while the vector is unchanged.
    if (normalize_skill_key(package.command_name) == wanted || normalize_skill_key(package.name) == wanted ||
        normalize_skill_key(package.id) == wanted) {
      return &package;
    }
  }
  return nullptr;
}

json::Json search_code_mode_skills(const SkillPackages& packages, const json::Json& args) {
  std::string query;
  if (args.is_object()) {
    // A missing, blank or non-string query stays empty and matches each package that has its flag
    // on.
    if (auto it = args.find("query"); it != args.end() && it->is_string()) {
      query = lower_ascii(trim_ascii(it->get_ref<const std::string&>()));
    }
  }
  std::uint64_t limit = skill_limit(args);
  json::Json skills = json::Json::array();
  for (const auto& package : packages) {
    if (skills.size() >= limit) break;
    if (skill_matches_query(package, query)) skills.push_back(skill_summary(package));
  }
  // Read before `skills` is moved into the answer below, since the items of a braced list are
  // evaluated from left to right.
  auto total = skills.size();
  return {{"skills", std::move(skills)},
          {"totalMatches", total},
          {"hint",
           "Call get_skill with a commandName for full instructions, read_skill_file for supporting files, or call a "
           "loaded skill_* function directly."}};
}

std::expected<json::Json, std::string> get_code_mode_skill(const SkillPackages& packages, const json::Json& args) {
  auto key = skill_lookup_key(args);
  if (!key) return std::unexpected(std::string("get_skill requires skill, name, or commandName."));
  const auto* package = find_code_mode_skill(packages, *key);
  // Unknown skills and those whose flag is off get the same message, so the caller cannot tell the
  // two apart.
  if (!package) return std::unexpected(fmt::format("Skill `{}` is not available to Code Mode.", *key));
  auto summary = skill_summary(*package);
  summary["body"] = package->body;
  summary["instructions"] =
      "Use read_skill_file(skill, path) for supporting files. Paths are virtual and relative to the skill package.";
  return summary;
}

// Checks the text only, without touching the disk, and returns the trimmed path with forward
// slashes. "docs\a.md" becomes "docs/a.md"; "docs/../a.md", "/a.md" and "~/a.md" are refused.
std::expected<std::string, std::string> validate_skill_file_path(std::string_view path) {
  std::string p(trim_ascii(path));
  // Has to run before the checks: otherwise "..\a.md" would be a single part that is not equal to
  // "..".
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A NUL byte would end the path early in system calls that take C strings, so the file opened
  // could differ from the path checked here.
  if (p.empty() || p.front() == '/' || p.front() == '~' || p.find('\0') != std::string::npos) {
    return std::unexpected(std::string("Skill file path must be relative to the skill package."));
  }
  std::string_view rest = p;
  while (true) {
    auto slash = rest.find('/');
    // With no slash left, `substr` takes the whole remainder, so the last part is checked as well
    // before the loop ends. The drive test applies to each part, which also refuses a name like
    // "x:y" in the middle of a path, while "ab:c" passes.
    auto part = rest.substr(0, slash);
    // A drive ("C:") or share prefix, or a climb out.
    if (part == ".." || (part.size() >= 2 && part[1] == ':')) {
      return std::unexpected(std::string("Skill file path traversal is not allowed."));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

std::expected<json::Json, std::string> read_code_mode_skill_file(const SkillPackages& packages, const json::Json& args,
                                                                 const std::optional<std::filesystem::path>& app_data_dir,
                                                                 const std::string& app_data_error) {
  auto key = skill_lookup_key(args);
  if (!key) return std::unexpected(std::string("read_skill_file requires skill, name, or commandName."));
  std::string path;
  if (args.is_object()) {
    if (auto it = args.find("path"); it != args.end() && it->is_string()) {
      path = std::string(trim_ascii(it->get_ref<const std::string&>()));
    }
  }
  // An absent or non-string path arrives here as empty too, so the three cases share one message.
  if (path.empty()) return std::unexpected(std::string("read_skill_file requires path."));
  const auto* package = find_code_mode_skill(packages, *key);
  if (!package) return std::unexpected(fmt::format("Skill `{}` is not available to Code Mode.", *key));
  // Only packages from source "app" are read from the skills folder built below; others are
  // refused even though search and get still show them.
  if (package->source != "app") {
    return std::unexpected(fmt::format("Skill `{}` does not expose package files to Code Mode from source `{}`.",
                                       package->command_name, package->source));
  }
  auto relative = validate_skill_file_path(path);
  // From here on the normalized path is used, not the text the caller sent.
  if (!relative) return std::unexpected(relative.error());
  if (!app_data_dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", app_data_error));
  // The command name is one folder name; anything else would lead elsewhere.
  const auto& command = package->command_name;
  if (command.empty() || command == "." || command == ".." || command.find('/') != std::string::npos ||
      command.find('\\') != std::string::npos) {
    return std::unexpected(std::string("Skill file path escapes the skill package."));
  }
  auto components = util::path_components(*relative);
  std::filesystem::path package_dir = std::filesystem::path("config") / "skills" / command;
  std::filesystem::path inside;
  for (const auto& c : components) inside /= c;
  std::error_code ec;
  // Checked apart from the file, so that a missing skill folder gets its own message. The overload
  // with `ec` returns false instead of throwing, so other lookup failures are reported with the
  // same ENOENT text.
  if (!std::filesystem::is_directory(*app_data_dir / package_dir, ec)) {
    return std::unexpected(fmt::format("Failed to resolve skill directory: {}", std::strerror(ENOENT)));
  }
  // Read below the data folder without following a link anywhere: a link in
  // a package can lead nowhere but out of it.
  auto text = util::read_regular_file_beneath(*app_data_dir, package_dir / inside, kMaxSkillFileBytes);
  if (!text) {
    const auto& e = text.error();
    // ELOOP is the usual error for a link that may not be followed, and ENOTDIR arises when a part
    // in the middle of the path is not a folder, as in "a.md/b" where "a.md" is a file. Both get
    // the message about leaving the package.
    if (e.error == ELOOP || e.error == ENOTDIR) return std::unexpected(std::string("Skill file path escapes the skill package."));
    if (e.missing()) return std::unexpected(fmt::format("Failed to resolve skill file: {}", e.text));
    return std::unexpected(fmt::format("Failed to read skill file: {}", e.text));
  }
  // The content travels as a JSON string, which has to be valid UTF-8, so binary files are refused
  // before the answer is built.
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("Failed to read skill file: stream did not contain valid UTF-8"));
  }
  std::string virtual_path = "skill://" + command;
  // A leading "." stays a component of the virtual path, as the caller wrote it.
  if (relative->starts_with("./") || *relative == ".") virtual_path += "/.";
  for (const auto& c : components) virtual_path += "/" + c;
  return json::Json{{"skill", command}, {"path", virtual_path}, {"content", std::move(*text)}};
}

McpBridgeResponse handle_skill_bridge_call(const McpBridgeCall& call, const ai::McpCodeModeToolBinding& binding,
                                           const ai::McpCodeModeSkillTool& skill, const SkillPackages& packages,
                                           const std::optional<std::filesystem::path>& app_data_dir,
                                           const std::string& app_data_error) {
  // Starts as a JSON null success, so a kind added to the switch must assign it or return;
  // otherwise the call would be answered with null as its result.
  std::expected<json::Json, std::string> value;
  switch (skill.kind) {
    case ai::McpCodeModeSkillToolKind::Search:
      value = search_code_mode_skills(packages, call.args);
      break;
    case ai::McpCodeModeSkillToolKind::Get:
      value = get_code_mode_skill(packages, call.args);
      break;
    case ai::McpCodeModeSkillToolKind::ReadFile:
      value = read_code_mode_skill_file(packages, call.args, app_data_dir, app_data_error);
      break;
    case ai::McpCodeModeSkillToolKind::Script:
      return bridge_error_response(
          call.id, &binding, "Skill script bindings execute inside the sandbox wrapper and should not use the host bridge.");
  }
  // The binding is passed along with the error too, so a summary of the failed call can still name
  // its server and tool.
  if (!value) return bridge_error_response(call.id, &binding, value.error());
  // The arguments are sent back as the tool input, just as `read_call` left them, without markers
  // of repeated keys.
  return bridge_success_response(call.id, binding, std::move(*value), call.args);
}

}  // namespace zarvo::sandbox
