/*
 * Decides whether an execution may start, by checking its policy and, for script code, by scanning
 * the text against the tool catalogue. check_script runs the scans one after another and stops at
 * the first failure, while validate_sandbox_policy stands apart and gathers every broken rule. The
 * scans match text and do not parse the script: find_module_syntax looks at a copy whose strings
 * and comments mask_code has blanked, and the import and name scans read the code as written. No
 * results are kept between calls, and split_at_line_feeds returns views into the caller's text,
 * which must outlive them.
 */
#include "sandbox/execute/guards.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "api/runtime_assembly/sandbox_policy.h"
#include "sandbox/code_mode/code_mode_loading.h"
#include "util/regex.h"
#include "util/text.h"

namespace zarvo::sandbox {

namespace ai = commands::ai;

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every character that could mean something in a pattern gets a backslash.
std::string escape_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits and "_" stay bare because a backslash before a letter can form a class such
    // as \d. Bytes from 0x80 up stay bare too, so a multi-byte character is not split by a
    // backslash. "fs.read" becomes "fs\.read".
    if (u < 0x80 && !std::isalnum(u) && c != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Stands in front of a name so that it cannot match the tail of a longer one: "read" is not found
// in "thread(" or "$read(". A dot does count as a boundary, so "x.read(" matches.
constexpr std::string_view IDENT_BOUNDARY = "(^|[^A-Za-z0-9_$])";

bool matches(const std::string& pattern, std::string_view code) {
  auto re = util::Regex::compile(pattern);
  if (!re) return false;  // a name that makes no pattern is passed over
  // The result has two layers, a search that may fail and a match that may be absent. A failed
  // search counts as no match.
  auto found = re->find(code);
  return found && found->has_value();
}

// Spaces are allowed only between the name and its parenthesis: for "fs.read" the text "fs.read ("
// matches and "fs . read(" does not.
std::string call_pattern(std::string_view name) {
  return fmt::format("{}{}\\s*\\(", IDENT_BOUNDARY, escape_literal(name));
}

// Length in bytes of the UTF-8 character that starts with `lead`.
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the scan in mask_code
  // always moves forward.
  return 1;
}

// The code with string, template-text and comment contents turned into
// blanks, line breaks kept, so only code is left to look at.
std::string mask_code(std::string_view code) {
  // One level of template nesting: either the text between backticks, or a ${...} expression
  // inside it, where `braces` counts the inner "{" still open. The stack lets templates nest
  // inside expressions to any depth. An empty stack means plain code.
  struct Frame {
    bool expression = false;
    int braces = 0;
  };
  std::vector<Frame> frames;
  std::string out;
  out.reserve(code.size());
  std::size_t i = 0;
  const std::size_t n = code.size();
  auto peek = [&](std::size_t at) -> char { return at < n ? code[at] : '\0'; };
  auto copy_char = [&] {
    std::size_t len = std::min(char_len(static_cast<unsigned char>(code[i])), n - i);
    out.append(code.substr(i, len));
    i += len;
  };
  auto blank_char = [&] {
    // The length is cut to what is left, in case the text ends in the middle of a character.
    std::size_t len = std::min(char_len(static_cast<unsigned char>(code[i])), n - i);
    // A multi-byte character becomes a single blank, so byte offsets in the masked text do not
    // carry over to the original. Line numbers do.
    out.push_back(' ');
    i += len;
  };
  auto escaped = [&] {  // backslash and the character after it
    out.push_back(' ');
    ++i;
    if (i >= n) return;
    // A backslash before a line feed continues the string on the next line. The line feed must
    // still be written, or every later line number would be off by one.
    if (code[i] == '\n') {
      out.push_back('\n');
      ++i;
    } else {
      blank_char();
    }
  };
  while (i < n) {
    const char c = code[i];
    // In template text only a line feed, "${", a backslash and the closing backtick matter. Quotes
    // and comment signs there are plain text, which is why this case comes before the others.
    if (!frames.empty() && !frames.back().expression) {
      if (c == '\n') {
        copy_char();
      } else if (c == '$' && peek(i + 1) == '{') {
        frames.push_back({true, 0});
        out += "  ";
        i += 2;
      } else if (c == '\\') {
        escaped();
      } else if (c == '`') {
        frames.pop_back();
        copy_char();
      } else {
        blank_char();
      }
      continue;
    }
    // The quotes themselves are kept, so find_module_syntax can still see the one in `import"x"`.
    // An unescaped line feed also ends the string, which limits an unclosed quote to its own line.
    if (c == '"' || c == '\'') {
      copy_char();
      while (i < n) {
        if (code[i] == '\\') {
          escaped();
        } else if (code[i] == c || code[i] == '\n') {
          copy_char();
          break;
        } else {
          blank_char();
        }
      }
    } else if (c == '/' && peek(i + 1) == '*') {
      out += "  ";
      i += 2;
      while (i < n) {
        if (code[i] == '*' && peek(i + 1) == '/') {
          out += "  ";
          i += 2;
          break;
        }
        if (code[i] == '\n') copy_char();
        else blank_char();
      }
    } else if (c == '/' && peek(i + 1) == '/') {
      while (i < n && code[i] != '\n') blank_char();
    } else if (c == '`') {
      frames.push_back({false, 0});
      copy_char();
    } else if (c == '{') {
      // Template text was handled above, so a frame on top here is an expression. Outside
      // templates braces need no count.
      if (!frames.empty()) ++frames.back().braces;
      copy_char();
    } else if (c == '}' && !frames.empty() && frames.back().expression) {
      // In `${ {a:1}.a }` the first "}" takes the count from 1 to 0 and is copied. The second
      // finds 0, ends the expression, and the scan is back in template text.
      if (frames.back().braces > 0) {
        --frames.back().braces;
        copy_char();
      } else {
        frames.pop_back();
        out.push_back(' ');
        ++i;
      }
    } else {
      copy_char();
    }
  }
  return out;
}

// Keeps trailing blanks, which matter to find_module_syntax: a line holding only "import " is 7
// bytes long and is found, while fully trimmed it would be too short. The subtraction relies on
// trim_unicode returning a view into `line`.
std::string_view trim_left(std::string_view line) {
  auto trimmed = util::trim_unicode(line);
  if (trimmed.empty()) return {};
  return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

}  // namespace

// Always gives at least one entry: empty text yields one empty line, and "a\n" yields "a" and "".
std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

const json::Json& json_member(const json::Json& object, std::string_view key) {
  // Static, so the reference returned for a missing key stays valid. A found member lives only as
  // long as `object`. Callers cannot tell a missing key from one that holds null.
  static const json::Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_valid_mount_name(std::string_view name) {
  // The name is a folder of the run and a path the code sees: past a bound
  // far above any real name, a long one would fail later, naming the host.
  if (name.empty() || name.size() > MAX_MOUNT_NAME_BYTES) return false;
  for (auto reserved : {".", "..", "tmp", "mnt", "work", "input", "output"}) {
    if (name == reserved) return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Does not stop at the first broken rule, so the caller can report them all together.
std::vector<std::string> validate_sandbox_policy(const api::SandboxPolicy& policy) {
  std::vector<std::string> errors;
  if (policy.filesystem.default_access != "none") {
    errors.emplace_back("filesystem.defaultAccess must be \"none\" for the initial sandbox policy");
  }
  if (policy.limits.timeout_ms == 0) errors.emplace_back("limits.timeoutMs must be greater than zero");
  if (policy.limits.memory_mb < 64) errors.emplace_back("limits.memoryMb must be at least 64");
  const auto mode = policy.network.mode;
  // The two network rules exclude each other: an allowlist needs hosts, and packages are refused
  // only for Off and McpOnly.
  if (mode == api::SandboxNetworkMode::Allowlist) {
    if (policy.network.allowed_hosts.empty()) {
      errors.emplace_back("network.allowedHosts is required when network.mode is allowlist");
    }
  } else if ((mode == api::SandboxNetworkMode::Off || mode == api::SandboxNetworkMode::McpOnly) &&
             policy.packages.enabled) {
    errors.emplace_back("packages require a direct network policy or a future local package cache");
  }
  if (policy.commands.enabled && policy.commands.allowlist.empty()) {
    errors.emplace_back("commands.allowlist is required when commands are enabled");
  }
  for (const auto& mount : policy.filesystem.mounts) {
    if (util::trim_unicode(mount.folder_id).empty()) errors.emplace_back("filesystem.mounts[].folderId is required");
    if (!is_valid_mount_name(mount.mount_name)) {
      errors.push_back(fmt::format("filesystem.mounts[].mountName `{}` is invalid", mount.mount_name));
    }
  }
  return errors;
}

// Looks for import("...") calls in the unmasked code, because masking would blank the module name.
// Static imports have no parenthesis and are left to find_module_syntax.
std::optional<std::string> find_direct_network_import(std::string_view code) {
  static constexpr std::string_view MODULES[] = {"http", "https", "http2", "net", "tls", "dns", "dgram"};
  std::vector<std::string_view> specifiers;
  std::size_t pos = 0;
  while ((pos = code.find("import", pos)) != std::string_view::npos) {
    std::size_t i = pos + 6;
    pos = i;
    while (i < code.size() && is_ascii_space(code[i])) ++i;
    if (i >= code.size() || code[i] != '(') continue;
    ++i;
    while (i < code.size() && is_ascii_space(code[i])) ++i;
    if (i >= code.size() || (code[i] != '"' && code[i] != '\'')) {
      pos = i;
      continue;
    }
    // An escaped character is stepped over together with its backslash, so an escaped quote does
    // not end the name. That step can land past the end of the text, hence the >= test below.
    const char quote = code[i++];
    const std::size_t start = i;
    while (i < code.size() && code[i] != quote) i += code[i] == '\\' ? 2 : 1;
    // Leaves the outer loop, but the names collected before this point are still checked.
    if (i >= code.size()) break;  // no closing quote: nothing recorded
    specifiers.push_back(code.substr(start, i - start));
    pos = i + 1;
  }
  for (auto entry : specifiers) {
    std::string_view bare = entry;
    if (bare.starts_with("node:")) bare.remove_prefix(5);
    for (auto m : MODULES) {
      // Gives back the name as the script wrote it, so for "node:http" the prefix appears in the
      // message although the comparison was made on "http".
      if (bare == m) return std::string(entry);
    }
  }
  return std::nullopt;
}

std::optional<ModuleSyntaxFinding> find_module_syntax(std::string_view code) {
  const std::string masked = mask_code(code);
  const auto masked_lines = split_at_line_feeds(masked);
  const auto code_lines = split_at_line_feeds(code);
  for (std::size_t i = 0; i < masked_lines.size(); ++i) {
    const auto rest = trim_left(masked_lines[i]);
    // Guards the read of rest[6], the character right after either six-letter keyword. That
    // character tells `import x` from `important = 1`, and since "(" is not accepted, a dynamic
    // import( is not reported here.
    if (rest.size() < 7) continue;
    const char next = rest[6];
    std::string keyword;
    if (rest.starts_with("import") && (next == ' ' || next == '{' || next == '*' || next == '"' || next == '\'')) {
      keyword = "import";
    } else if (rest.starts_with("export") && (next == ' ' || next == '{' || next == '*')) {
      keyword = "export";
    } else {
      continue;
    }
    // The masked line may have lost its strings, so the text shown comes from the original.
    // Masking keeps line feeds, so the same index finds the same line.
    const std::string_view original = i < code_lines.size() ? code_lines[i] : std::string_view{};
    return ModuleSyntaxFinding{keyword, i + 1, std::string(util::trim_unicode(original))};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_internal_runtime_name_call(const ai::McpCodeModeCatalog& catalog,
                                                                                   std::string_view code) {
  for (const auto& tool : catalog.tools) {
    if (matches(call_pattern(tool.runtime_name), code)) return std::pair{tool.binding, tool.runtime_name};
  }
  return std::nullopt;
}

std::vector<std::string> find_referenced_bindings(const ai::McpCodeModeCatalog& catalog, std::string_view code) {
  std::vector<std::string> used;
  for (const auto& tool : catalog.tools) {
    bool hit = matches(call_pattern(tool.binding), code);
    if (!hit) {
      if (auto dot = tool.binding.find('.'); dot != std::string::npos) {
        const auto left = std::string_view(tool.binding).substr(0, dot);
        const auto right = std::string_view(tool.binding).substr(dot + 1);
        // The pattern above already finds "bindings.fs.read(", since a dot is a boundary. This one
        // adds blanks or line breaks around the dots, as in a chained call spread over several
        // lines. The binding is split at its first dot.
        hit = matches(fmt::format("{}bindings\\s*\\.\\s*{}\\s*\\.\\s*{}\\s*\\(", IDENT_BOUNDARY, escape_literal(left),
                                  escape_literal(right)),
                      code);
      }
    }
    // Skill tools may also be called by their bare member name. Again a dot counts as a boundary,
    // so "x.member(" is a hit as well.
    if (!hit && tool.skill) hit = matches(call_pattern(tool.member), code);
    if (hit) used.push_back(tool.binding);
  }
  return used;
}

std::expected<std::vector<ai::McpCodeModeToolBinding>, std::string> check_script(
    const ai::McpCodeModeCatalog& catalog, std::string_view code, const std::vector<std::string>& loaded_tools) {
  if (auto module = find_direct_network_import(code)) {
    return std::unexpected(fmt::format("Direct network module `{}` is disabled in the Zarvo sandbox", *module));
  }
  if (auto found = find_module_syntax(code)) {
    return std::unexpected(fmt::format("MCP code mode expects a script body, not a module. Found {} on line {}: {}",
                                       found->keyword, found->line_number, found->line_text));
  }
  if (auto internal = find_internal_runtime_name_call(catalog, code)) {
    return std::unexpected(fmt::format("Use MCP binding `{}` instead of internal runtime name `{}`.", internal->first,
                                       internal->second));
  }
  std::vector<std::string> named;
  // Blank names are dropped before the lookup, so they are not reported as unknown.
  for (const auto& name : loaded_tools) {
    if (!util::trim_unicode(name).empty()) named.push_back(name);
  }
  auto resolution = resolve_code_mode_bindings(catalog, named);
  if (!resolution.missing.empty()) {
    return std::unexpected(fmt::format("Unknown loaded tool names: {}", join(resolution.missing, ", ")));
  }
  if (!resolution.ambiguous.empty()) {
    std::vector<std::string> names;
    for (const auto& a : resolution.ambiguous) names.push_back(a.requested_name);
    return std::unexpected(fmt::format("Ambiguous loaded tool names, use exact bindings: {}", join(names, ", ")));
  }
  std::vector<std::string> unconfirmed;
  std::set<std::string> loaded_bindings;
  std::vector<ai::McpCodeModeToolBinding> bindings;
  for (auto& binding : resolution.matches) {
    // Everything needed from `binding` is copied before the move at the end of the loop, so that
    // order must stay.
    if (!binding.executable) unconfirmed.push_back(binding.binding);
    loaded_bindings.insert(binding.binding);
    bindings.push_back(std::move(binding));
  }
  if (!unconfirmed.empty()) {
    return std::unexpected(
        fmt::format("MCP bindings require confirmation before sandbox execution: {}", join(unconfirmed, ", ")));
  }
  std::vector<std::string> not_loaded;
  // With "a.x" loaded and both "a.x" and "a.y" in the catalogue, code that calls both is refused
  // with "a.y" named. Loaded bindings that the code never calls are still returned.
  for (auto& used : find_referenced_bindings(catalog, code)) {
    if (!loaded_bindings.contains(used)) not_loaded.push_back(std::move(used));
  }
  if (!not_loaded.empty()) {
    return std::unexpected(
        fmt::format("MCP bindings must be loaded with get_tools before execute: {}", join(not_loaded, ", ")));
  }
  return bindings;
}

}  // namespace zarvo::sandbox
