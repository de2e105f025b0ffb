/*
 * Finds skills, turns them into SkillDocument values and picks the ones a run may show to its
 * model. Text from a skill file goes through parse_skill_file, which splits off the YAML front
 * matter and keeps it as JSON metadata; a persisted snippet is given metadata of the same shape,
 * so one set of readers serves both. collect_skills gathers the documents, build_skill_catalog
 * filters them by assignment, metadata flags, trust and mentioned paths, and skill_catalog_json
 * writes the result. The aliases of a document tie the steps together: they decide which snippets
 * a skill file replaces and which assignments reach a skill.
 */
#include "api/runtime_assembly/skills.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "database/app_database.h"
#include "runtime/store/skill_catalog_records.h"
#include "util/file_access.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zarvo::api {

namespace {

// Unicode white space counts as blank too, not just ASCII spaces.
bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// ---- front matter ---------------------------------------------------------

bool is_int(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string text(s);
  int base = 10;
  // The sign is stepped over before the prefix is looked for. "0x1F" gives 31 and "0o17" gives 15,
  // while "017" has no prefix and is read in base 10 as 17.
  std::size_t start = 0;
  if (text[0] == '+' || text[0] == '-') start = 1;
  if (text.compare(start, 2, "0x") == 0) base = 16, start += 2;
  else if (text.compare(start, 2, "0o") == 0) base = 8, start += 2;
  // A lone sign or a bare "0x" has no digits and is not a number.
  if (start >= text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c <= (base == 8 ? '7' : '9'));
    if (!ok) return false;
  }
  // A signed hex or octal value is refused, so "-0x1F" ends up as a string in scalar_json.
  if (base != 10 && (text[0] == '+' || text[0] == '-')) return false;
  // strtoll reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise reject a good number. A value too large for long long returns false here and
  // is then tried as a float by scalar_json.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str() + (base == 10 ? 0 : start), &end, base);
  if (errno != 0) return false;
  out = value;
  return true;
}

// Takes the written forms of infinity and NaN first, as the pattern covers only decimal digits
// with an optional fraction and exponent. The full match is what keeps text such as "1.2.3" a
// string, since strtod alone would stop at the second dot and return 1.2.
bool is_float(std::string_view s, double& out) {
  static const RE2 pattern(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = INFINITY;
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -INFINITY;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = NAN;
    return true;
  }
  if (!RE2::FullMatch(s, pattern)) return false;
  out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Gives a plain scalar its type by trying null, boolean, integer, float and at last string.
// Integers must come before floats, because the float pattern also matches "12" and would turn it
// into a double.
json::Json scalar_json(const yaml_node_t* node) {
  std::string_view text(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
  // Quoted and block scalars stay text, so "true" in quotes is a string and fails the is_boolean
  // checks made on the flags later.
  if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return std::string(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  long long i = 0;
  if (is_int(text, i)) return i;
  double d = 0;
  // JSON has no infinity or NaN, so these become null, as does a number such as 1e999 that
  // overflows a double.
  if (is_float(text, d)) return std::isfinite(d) ? json::Json(d) : json::Json(nullptr);
  return std::string(text);
}

// The most values a front matter may come to. An alias is copied again at
// each use, so a few hundred bytes of aliases of aliases stand for billions of
// values; a skill's front matter holds a few dozen.
constexpr std::size_t MAX_FRONT_MATTER_VALUES = 100'000;

// The node as JSON; none once `budget` (values still allowed) runs out.
json::Json node_json(yaml_document_t* doc, yaml_node_t* node, int depth, std::size_t& budget) {
  // The depth limit also ends an alias that points back to one of its own parents. A node below
  // level 64 becomes null without using up budget, so deep nesting alone is cut and not reported
  // as an error.
  if (!node || depth > 64 || budget == 0) return nullptr;
  --budget;
  switch (node->type) {
    case YAML_SCALAR_NODE:
      return scalar_json(node);
    case YAML_SEQUENCE_NODE: {
      json::Json out = json::Json::array();
      for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
        out.push_back(node_json(doc, yaml_document_get_node(doc, *item), depth + 1, budget));
      }
      return out;
    }
    case YAML_MAPPING_NODE: {
      json::Json out = json::Json::object();
      for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        // A key is a node like any other and costs one from the budget, so a plain "a: b" pair
        // uses two values besides the mapping itself.
        json::Json key = node_json(doc, yaml_document_get_node(doc, pair->key), depth + 1, budget);
        std::string name;
        // JSON keys are strings, so boolean and integer keys are written out as text. A pair with
        // another kind of key (null, float, list or mapping) is dropped before its value is
        // visited.
        if (key.is_string()) name = key.get<std::string>();
        else if (key.is_boolean()) name = key.get<bool>() ? "true" : "false";
        else if (key.is_number_integer()) name = std::to_string(key.get<long long>());
        else continue;
        // A repeated key overwrites the earlier one, so the last value wins.
        out[name] = node_json(doc, yaml_document_get_node(doc, pair->value), depth + 1, budget);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// Loads one YAML document and converts it to JSON. Empty or null front matter becomes an empty
// object, but a root that is a list or a scalar is returned as it is; member() finds nothing in
// such a value, so the skill then behaves as if it had no metadata.
std::expected<json::Json, std::string> parse_front_matter(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(std::string("cannot start the YAML reader"));
  // The parser reads straight from this buffer and keeps no copy, so text must stay alive until
  // the document has been loaded.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  if (!yaml_parser_load(&parser, &doc)) {
    // The message is built before the parser is deleted, because the problem mark is part of the
    // parser. Its line and column count from 0, hence the + 1.
    std::string error = fmt::format("{} at line {} column {}", parser.problem ? parser.problem : "invalid YAML",
                                    parser.problem_mark.line + 1, parser.problem_mark.column + 1);
    yaml_parser_delete(&parser);
    return std::unexpected(std::move(error));
  }
  yaml_node_t* root = yaml_document_get_root_node(&doc);
  // With one extra, exactly 100,000 values leave a budget of 1 and pass, while one more brings it
  // to 0, which the check below reports as too many.
  std::size_t budget = MAX_FRONT_MATTER_VALUES + 1;  // none left: more than the most
  json::Json value = root ? node_json(&doc, root, 0, budget) : json::Json(nullptr);
  yaml_document_delete(&doc);
  yaml_parser_delete(&parser);
  if (budget == 0) return std::unexpected(fmt::format("it comes to more than {} values", MAX_FRONT_MATTER_VALUES));
  if (value.is_null()) return json::Json::object();
  return value;
}

// Returns null both for a missing key and for a value that is not an object, so callers can chain
// lookups without checking types first. The pointer leads into the given object and is valid only
// while that object lives unchanged.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A blank string counts as missing, which lets the lookups in skill_snippet_ids fall through to
// the next key. The result is trimmed.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  const json::Json* v = member(object, key);
  if (!v || !v->is_string() || blank(v->get_ref<const std::string&>())) return std::nullopt;
  return std::string(util::trim_unicode(v->get_ref<const std::string&>()));
}

struct SnippetIds {
  std::optional<std::string> snippet;
  std::optional<std::string> legacy;
};

// Reads the snippet ids a skill file claims, with the nested "x-zarvo" block ahead of the flat
// keys. As the snippet id falls back to the legacy one, a legacy id implies a snippet id. The
// reverse does not hold: with only "id" in the block, legacy stays empty, while with only
// "x-zarvo-snippet-id" both get that value.
SnippetIds skill_snippet_ids(const json::Json& metadata) {
  const json::Json* x = member(metadata, "x-zarvo");
  json::Json block = x && x->is_object() ? *x : json::Json::object();
  SnippetIds ids;
  ids.legacy = text_member(block, "legacySnippetId");
  if (!ids.legacy) ids.legacy = text_member(metadata, "x-zarvo-legacy-snippet-id");
  if (!ids.legacy) ids.legacy = text_member(metadata, "x-zarvo-snippet-id");
  ids.snippet = text_member(block, "id");
  if (!ids.snippet) ids.snippet = text_member(metadata, "x-zarvo-snippet-id");
  if (!ids.snippet) ids.snippet = ids.legacy;
  return ids;
}

// Like the folders, the file itself is taken only as it stands: a link is not
// followed, a pipe is refused before it is read (discovery would wait on it),
// and an oversized file is left out.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = util::read_regular_file(path, SKILL_FILE_LIMIT, false);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Adds the skills found directly under root. A root that cannot be opened adds nothing, and a
// folder without a readable or valid "SKILL.md" is skipped without an error, so one bad skill does
// not hide the others. The order of entries is up to the file system.
void collect_root(const std::filesystem::path& root, const std::string& kind, const std::string& folder_id,
                  std::vector<SkillDocument>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // A linked skill folder could reach anywhere; only real folders count.
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    auto text = read_utf8_file(entry.path() / "SKILL.md");
    if (!text) continue;
    std::string folder = entry.path().filename().string();
    SkillSource source;
    source.kind = kind;
    // Only the application's own folder gives trust. Since skill_is_offered requires it, skills
    // found in linked folders are collected but not offered.
    source.trusted = kind == "app";
    // The linked folder's id and the kind keep equal folder names apart: "My Skill" in folder "f1"
    // of kind "project" gives "f1:project:my-skill".
    source.source_id = kind == "app" ? slugify_skill_name(folder)
                                     : fmt::format("{}:{}:{}", folder_id, kind, slugify_skill_name(folder));
    auto skill = parse_skill_file(*text, skill_display_name_from_folder(folder), source);
    if (skill) out.push_back(std::move(*skill));
  }
}

// Accepts a string or an array of strings. A string is split at commas or at white space, as
// by_comma says, but array items are taken whole, so an item "a,b" stays one entry. Blank pieces
// and items that are not strings are dropped.
std::vector<std::string> front_matter_list(const json::Json& metadata, std::string_view key, bool by_comma) {
  std::vector<std::string> out;
  const json::Json* v = member(metadata, key);
  if (!v) return out;
  if (v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (by_comma) {
      std::size_t start = 0;
      // With no comma left, end becomes the size and start passes it, which ends the loop. For "a,
      // b," the last round sees an empty piece and adds nothing, leaving "a" and "b".
      while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        auto piece = util::trim_unicode(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
      }
    } else {
      for (auto piece : util::split_unicode_whitespace(text)) out.emplace_back(piece);
    }
  } else if (v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_string()) continue;
      auto piece = util::trim_unicode(e.get_ref<const std::string&>());
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

bool path_matches(const std::string& pattern, const std::optional<RE2>& regex, const std::string& candidate) {
  if (pattern.ends_with("/**")) {
    std::string base = pattern.substr(0, pattern.size() - 3);
    if (candidate == base || candidate.starts_with(base + "/")) return true;
  }
  if (regex) return RE2::FullMatch(candidate, *regex);
  // Without wildcards a match goes both ways along the tree: the pattern "src/app" fits
  // "src/app/main.ts" below it and also a mention of the parent "src". The added "/" keeps
  // "src/application" from matching.
  return candidate == pattern || candidate.starts_with(pattern + "/") || pattern.starts_with(candidate + "/");
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  return fmt::format("{}", fmt::join(util::split_unicode_whitespace(text), " "));
}

// Lowers ASCII letters, keeps digits and turns each run of other characters into one dash. The
// dash is written only when another kept character follows, so none stands at either end: "Hello,
// World!" gives "hello-world". Text with no ASCII letter or digit gives "skill", so the result is
// never empty.
std::string slugify_skill_name(std::string_view text) {
  auto trimmed = util::trim_unicode(text);
  std::string out;
  bool pending = false;
  for (char raw : trimmed) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !out.empty()) out.push_back('-');
      pending = false;
      out.push_back(c);
    } else {
      // A multi-byte character is one run of other characters.
      pending = true;
    }
  }
  return out.empty() ? "skill" : out;
}

// Turns "code-review_tool" into "Code Review Tool". Only the first character of each word changes;
// the rest keeps its case.
std::string skill_display_name_from_folder(std::string_view folder) {
  std::string spaced(folder);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::vector<std::string> words;
  for (auto word : util::split_unicode_whitespace(spaced)) {
    std::string w(word);
    auto first = util::utf8_char_slice(w, 0, 1);
    // The tail is cut by the byte length of the original first character, as its upper-case form
    // may have another length.
    words.push_back(util::to_upper_unicode(first) + w.substr(first.size()));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// Without matching front matter the whole text is the body and the metadata stays empty. Broken
// YAML and an empty body are errors. A missing or blank name falls back to fallback_name.
std::expected<SkillDocument, std::string> parse_skill_file(std::string_view text, std::string_view fallback_name,
                                                           const SkillSource& source) {
  static const RE2 front_matter(R"((?s)^---\s*\r?\n(.*?)\r?\n---\s*\r?\n?(.*)$)");
  SkillDocument skill;
  std::string yaml_text;
  std::string body;
  if (RE2::FullMatch(text, front_matter, &yaml_text, &body)) {
    auto metadata = parse_front_matter(yaml_text);
    if (!metadata) return std::unexpected("Failed to parse skill frontmatter: " + metadata.error());
    skill.metadata = std::move(*metadata);
  } else {
    body = std::string(text);
  }
  body = std::string(util::trim_unicode(body));
  if (body.empty()) return std::unexpected(std::string("Skill body cannot be empty"));
  std::string display;
  if (const json::Json* name = member(skill.metadata, "name"); name && name->is_string()) {
    display = collapse_whitespace(name->get_ref<const std::string&>());
  }
  if (display.empty()) display = collapse_whitespace(fallback_name);
  skill.command_name = slugify_skill_name(display);
  skill.name = display.empty() ? skill.command_name : display;
  auto ids = skill_snippet_ids(skill.metadata);
  // Only these two kinds may take their id from the front matter; a file of another kind that
  // names a snippet id still gets the "skill:kind:source:command" form.
  if ((source.kind == "app" || source.kind == "legacy-snippet") && (ids.snippet || ids.legacy)) {
    skill.id = ids.snippet ? *ids.snippet : *ids.legacy;
  } else {
    skill.id = fmt::format("skill:{}:{}:{}", source.kind, source.source_id, skill.command_name);
  }
  if (const json::Json* d = member(skill.metadata, "description"); d && d->is_string()) skill.description = d->get<std::string>();
  if (const json::Json* s = member(skill.metadata, "x-zarvo-settings")) {
    if (const json::Json* r = member(*s, "remoteAction"); r && r->is_boolean()) skill.remote_action = r->get<bool>();
  }
  // Read after "x-zarvo-settings" so that a boolean here overrides the one there. A missing or
  // non-boolean value leaves the earlier result alone.
  if (const json::Json* x = member(skill.metadata, "x-zarvo")) {
    if (const json::Json* r = member(*x, "remoteAction"); r && r->is_boolean()) skill.remote_action = r->get<bool>();
  }
  skill.body = std::move(body);
  skill.source = source.kind;
  skill.source_id = source.source_id;
  skill.trusted = source.trusted;
  return skill;
}

// Writes the snippet's settings under the same metadata keys a skill file uses, so
// skill_is_offered and skill_catalog_entry need no special case for snippets.
SkillDocument legacy_snippet_skill(const PersistedSnippet& snippet) {
  SkillDocument skill;
  skill.command_name = slugify_skill_name(snippet.name);
  skill.metadata = {{"name", snippet.name}};
  if (snippet.description) skill.metadata["description"] = *snippet.description;
  if (!blank(snippet.model)) skill.metadata["model"] = snippet.model;
  if (snippet.metadata) {
    if (snippet.metadata->user_invocable) skill.metadata["user-invocable"] = *snippet.metadata->user_invocable;
    // Only a false value is written, since the readers take a missing key to mean that the model
    // may use the skill.
    if (snippet.metadata->model_invocable == false) skill.metadata["disable-model-invocation"] = true;
  }
  skill.id = fmt::format("skill:legacy-snippet:{}:{}", snippet.uuid, skill.command_name);
  skill.name = snippet.name;
  skill.body = snippet.prompt;
  skill.source = "legacy-snippet";
  skill.source_id = snippet.uuid;
  skill.trusted = true;
  skill.description = snippet.description;
  skill.remote_action = snippet.settings.remote_action;
  return skill;
}

// Lists every id an assignment may use for this skill. The declared snippet ids count only for the
// two kinds that may claim them, and a snippet adds its uuid through source_id.
std::vector<std::string> skill_aliases(const SkillDocument& skill) {
  std::vector<std::string> aliases{skill.id};
  if (skill.source == "app" || skill.source == "legacy-snippet") {
    auto ids = skill_snippet_ids(skill.metadata);
    if (ids.snippet) aliases.push_back(*ids.snippet);
    if (ids.legacy) aliases.push_back(*ids.legacy);
  }
  if (skill.source == "legacy-snippet") aliases.push_back(skill.source_id);
  // std::unique removes only neighbours, so the sort has to come first. Repeats are common, as an
  // app skill's id may be its snippet id.
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  return aliases;
}

std::vector<SkillDocument> collect_skills(const std::optional<std::filesystem::path>& data_dir,
                                          const std::vector<std::pair<std::string, std::filesystem::path>>& linked_roots,
                                          const SnippetStore& snippets) {
  std::vector<SkillDocument> skills;
  if (data_dir) collect_root(*data_dir / "config" / "skills", "app", "", skills);
  for (const auto& [id, root] : linked_roots) {
    collect_root(root / ".zarvo" / "skills", "project", id, skills);
    collect_root(root / ".claude" / "skills", "claude", id, skills);
  }
  // The aliases of all file skills must be known before the snippets are added; a snippet whose
  // uuid is among them is left out, so an app skill that names it takes its place.
  std::set<std::string> covered;
  for (const auto& skill : skills) {
    for (auto& alias : skill_aliases(skill)) covered.insert(std::move(alias));
  }
  for (const auto& [key, snippet] : snippets) {
    if (covered.contains(snippet.uuid)) continue;
    skills.push_back(legacy_snippet_skill(snippet));
  }
  return skills;
}

// It is all or nothing: the first failed step or column gives up the whole list, so a caller does
// not mistake part of the roots for all of them.
std::expected<std::vector<std::pair<std::string, std::filesystem::path>>, std::string> load_linked_folder_skill_roots() {
  auto connection = database::open_app_db_connection();
  if (!connection) return std::unexpected(connection.error().text());
  auto statement = connection->prepare("SELECT id, root_path FROM linked_folders");
  if (!statement) return std::unexpected("failed to prepare linked folder skill-root query: " + statement.error().text());
  std::vector<std::pair<std::string, std::filesystem::path>> roots;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected("failed to read linked folder skill-root row: " + row.error().text());
    if (*row == database::StepResult::Done) break;
    auto id = statement->get<std::string>(0);
    auto root = statement->get<std::string>(1);
    if (!id || !root) {
      return std::unexpected("failed to read linked folder skill-root row: " + (id ? root.error() : id.error()).text());
    }
    roots.emplace_back(std::move(*id), std::filesystem::path(std::move(*root)));
  }
  return roots;
}

// An assigned skill must pass each check in turn: open to the model, trusted, no remote action,
// and, if it lists paths, at least one of them matching a mentioned path. Flags that are not
// booleans are ignored. active holds assignment ids, compared exactly with the aliases.
bool skill_is_offered(const SkillDocument& skill, const std::vector<std::string>& active,
                      const std::vector<RuntimeMentionedPath>& mentioned) {
  if (active.empty()) return false;
  auto aliases = skill_aliases(skill);
  bool assigned = std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
    return std::find(active.begin(), active.end(), alias) != active.end();
  });
  if (!assigned) return false;
  const json::Json* disable = member(skill.metadata, "disable-model-invocation");
  if (disable && disable->is_boolean() && disable->get<bool>()) return false;
  const json::Json* model = member(skill.metadata, "model-invocable");
  if (model && model->is_boolean() && !model->get<bool>()) return false;
  if (!skill.trusted || skill.remote_action) return false;
  auto patterns = front_matter_list(skill.metadata, "paths", true);
  if (patterns.empty()) return true;
  if (mentioned.empty()) return false;
  for (const auto& raw : patterns) {
    std::string pattern = normalize_virtual_path(raw);
    // A pattern that normalises to nothing matches nothing, so a skill with only such patterns is
    // not offered.
    if (pattern.empty()) continue;
    std::optional<RE2> regex;
    if (pattern.find('*') != std::string::npos) {
      std::string expression = "^";
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
          expression += ".*";
          ++i;
        } else if (pattern[i] == '*') {
          expression += "[^/]*";
        } else {
          // QuoteMeta leaves the bytes of a multi-byte character unescaped, so quoting byte by
          // byte does not break one apart.
          expression += RE2::QuoteMeta(std::string_view(&pattern[i], 1));
        }
      }
      expression += "$";
      regex.emplace(expression, RE2::Quiet);
      // A pattern that does not compile is compared as plain text in path_matches.
      if (!regex->ok()) regex.reset();
    }
    for (const auto& m : mentioned) {
      std::vector<std::string> candidates{normalize_virtual_path(m.path), normalize_virtual_path(m.mount)};
      if (m.title) candidates.push_back(normalize_virtual_path(*m.title));
      for (const auto& candidate : candidates) {
        if (!candidate.empty() && path_matches(pattern, regex, candidate)) return true;
      }
    }
  }
  return false;
}

// Fills a catalogue entry from the document and its metadata. Missing or wrongly typed flags mean
// that both the user and the model may use the skill. Argument names are split at white space but
// paths at commas, so a path may contain spaces.
SkillCatalogEntry skill_catalog_entry(const SkillDocument& skill) {
  SkillCatalogEntry out;
  auto& e = out.entry;
  out.source_id = skill.source_id;
  e.id = skill.id;
  e.name = skill.name;
  e.command_name = skill.command_name;
  e.description = compact_text(skill.description, 500);
  const json::Json* when = member(skill.metadata, "when_to_use");
  e.when_to_use = compact_text(when && when->is_string() ? std::optional<std::string>(when->get<std::string>())
                                                         : std::nullopt,
                               500);
  if (const json::Json* hint = member(skill.metadata, "argument-hint"); hint && hint->is_string()) {
    auto trimmed = util::trim_unicode(hint->get_ref<const std::string&>());
    if (!trimmed.empty()) e.argument_hint = std::string(trimmed);
  }
  e.argument_names = front_matter_list(skill.metadata, "arguments", false);
  e.paths = front_matter_list(skill.metadata, "paths", true);
  e.source = skill.source;
  e.trusted = skill.trusted;
  const json::Json* user = member(skill.metadata, "user-invocable");
  e.user_invocable = user && user->is_boolean() ? user->get<bool>() : true;
  const json::Json* disable = member(skill.metadata, "disable-model-invocation");
  const json::Json* model = member(skill.metadata, "model-invocable");
  // "disable-model-invocation: true" wins even when "model-invocable" is true, the same order as
  // in skill_is_offered.
  e.model_invocable = disable && disable->is_boolean() && disable->get<bool>()
                          ? false
                          : (model && model->is_boolean() ? model->get<bool>() : true);
  e.code_mode_callable = false;
  // One script whose invocation is "skill" is enough to set the flag.
  if (const json::Json* scripts = member(skill.metadata, "scripts"); scripts && scripts->is_object()) {
    for (const auto& [name, script] : scripts->items()) {
      const json::Json* invocation = member(script, "invocation");
      if (invocation && invocation->is_string() && invocation->get_ref<const std::string&>() == "skill") {
        e.code_mode_callable = true;
      }
    }
  }
  e.body = skill.body;
  return out;
}

// Works out the active assignments, keeps the skills they offer and sorts them.
SkillCatalog build_skill_catalog(const PersistedAssistant& assistant, const std::vector<SkillDocument>& skills,
                                 const std::vector<RuntimeMentionedPath>& mentioned) {
  std::vector<std::string> active;
  std::set<std::string> decided;
  for (const auto* list : {&assistant.skills, &assistant.snippets}) {
    for (const auto& assignment : *list) {
      // The first assignment of a uuid decides, and skills come before snippets: an id switched
      // off under skills stays off even if it is active under snippets.
      if (blank(assignment.uuid) || !decided.insert(assignment.uuid).second) continue;
      if (assignment.active) active.push_back(assignment.uuid);
    }
  }
  SkillCatalog catalog;
  for (const auto& skill : skills) {
    if (skill_is_offered(skill, active, mentioned)) catalog.skills.push_back(skill_catalog_entry(skill));
  }
  // Folder listing order can differ between systems, so sorting by command name and then id gives
  // the same catalogue for the same skills.
  std::stable_sort(catalog.skills.begin(), catalog.skills.end(), [](const auto& a, const auto& b) {
    if (a.entry.command_name != b.entry.command_name) return a.entry.command_name < b.entry.command_name;
    return a.entry.id < b.entry.id;
  });
  return catalog;
}

json::Json skill_catalog_json(const SkillCatalog& catalog) {
  json::Json skills = json::Json::array();
  for (const auto& s : catalog.skills) {
    skills.push_back(runtime::store::runtime_skill_catalog_entry_to_json(s.entry, s.source_id));
  }
  return runtime::store::runtime_skill_catalog_to_json(catalog.enabled(), catalog.skills.size(), std::move(skills));
}

}  // namespace zarvo::api
