/*
 * Turns ignore-file text into rules and decides whether a path is ignored. Within one file the
 * last matching rule wins; across files, the kind is compared first and then the level, going from
 * the given one up through its parents. The first file with a verdict ends the search.
 */
#include "commands/files/ignore_rules.h"

#include <fnmatch.h>

#include "util/glob.h"

namespace zarvo::commands::files {

namespace {

// FNM_PATHNAME keeps "*" within one path component: "*.c" matches "a.c" but not "src/a.c". A "**"
// pattern that doesn't compile matches nothing.
bool glob_match(const std::string& pattern, std::string_view path) {
  if (pattern.find("**") != std::string::npos) {
    auto glob = util::Glob::compile(pattern);
    return glob && glob->matches(path);
  }
  return ::fnmatch(pattern.c_str(), std::string(path).c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

std::vector<IgnoreRule> parse_ignore_text(std::string_view text) {
  std::vector<IgnoreRule> rules;
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    std::string line(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    IgnoreRule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    // The trailing slash must go before the anchor test: "build/" stays unanchored, while
    // "/build/" becomes an anchored "build".
    if (!line.empty() && line.back() == '/') {
      rule.directory_only = true;
      line.pop_back();
    }
    if (line.starts_with("**/")) line.erase(0, 3);  // any depth is the unanchored default
    if (line.find('/') != std::string::npos) {
      rule.anchored = true;
      if (line[0] == '/') line.erase(0, 1);
    }
    // Lines such as "!" or "/" leave no pattern.
    if (line.empty()) continue;
    rule.pattern = std::move(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::optional<bool> match_ignore_rules(const std::vector<IgnoreRule>& rules, std::string_view path_below,
                                       std::string_view name, bool is_directory) {
  // Read backwards, so "!keep.log" after "*.log" keeps that file.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (glob_match(it->pattern, it->anchored ? path_below : name)) return !it->negated;
  }
  // No verdict differs from false, which would stop the search at this file.
  return std::nullopt;
}

bool IgnoreStack::ignored(const IgnoreStack* stack, std::string_view relative, std::string_view name,
                          bool is_directory) {
  // Kind before depth: a custom file anywhere outranks every ".gitignore".
  for (int kind = 0; kind <= 4; ++kind) {
   for (const IgnoreStack* level = stack; level; level = level->parent.get()) {
    for (const auto& file : level->files) {
      if (file.kind != kind) continue;
      std::string below;
      if (file.above_root) {
        below = file.base + std::string(relative);  // seen through the root's own path
      } else if (file.base.empty()) {
        below = std::string(relative);
      } else {
        // Base "src" accepts "src/a.c" and yields "a.c", but rejects "srcx/a.c" and "src" itself.
        if (!relative.starts_with(file.base) || relative.size() <= file.base.size() ||
            relative[file.base.size()] != '/')
          continue;
        below = std::string(relative.substr(file.base.size() + 1));
      }
      if (auto hit = match_ignore_rules(file.rules, below, name, is_directory)) return *hit;
    }
   }
  }
  return false;
}

}  // namespace zarvo::commands::files
