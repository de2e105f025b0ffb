#pragma once
// Skills: bodies of instructions that a model may load by name. They come from
// skill folders ("SKILL.md" with a front matter) and from persisted snippets;
// a run's catalogue keeps those assigned to its assistant and open to the model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/runtime_assembly/mentioned_paths.h"
#include "api/runtime_assembly/settings_stores.h"
#include "api/runtime_assembly/tool_schemas.h"
#include "json/json.h"

namespace zarvo::api {

struct SkillSource {
  std::string kind;  // "app", "project", "claude" or "legacy-snippet"
  std::string source_id;
  bool trusted = false;
};

// The largest "SKILL.md" read; a larger one leaves its skill out.
inline constexpr std::uint64_t SKILL_FILE_LIMIT = 4ull << 20;

struct SkillDocument {
  std::string id;
  std::string name;
  std::string command_name;
  std::string body;
  std::string source;
  std::string source_id;
  bool trusted = false;
  std::optional<std::string> description;
  json::Json metadata = json::Json::object();
  bool remote_action = false;
};

std::string collapse_whitespace(std::string_view text);
std::string slugify_skill_name(std::string_view text);
std::string skill_display_name_from_folder(std::string_view folder);

std::expected<SkillDocument, std::string> parse_skill_file(std::string_view text, std::string_view fallback_name,
                                                           const SkillSource& source);
SkillDocument legacy_snippet_skill(const PersistedSnippet& snippet);
std::vector<std::string> skill_aliases(const SkillDocument& skill);

// Skill files of the application folder and of the given linked-folder roots
// (folder id, root path), then the snippets no skill file stands for.
std::vector<SkillDocument> collect_skills(const std::optional<std::filesystem::path>& data_dir,
                                          const std::vector<std::pair<std::string, std::filesystem::path>>& linked_roots,
                                          const SnippetStore& snippets);
// The roots of every linked folder, from the application database.
std::expected<std::vector<std::pair<std::string, std::filesystem::path>>, std::string> load_linked_folder_skill_roots();

bool skill_is_offered(const SkillDocument& skill, const std::vector<std::string>& active,
                      const std::vector<RuntimeMentionedPath>& mentioned);
SkillCatalogEntry skill_catalog_entry(const SkillDocument& skill);
SkillCatalog build_skill_catalog(const PersistedAssistant& assistant, const std::vector<SkillDocument>& skills,
                                 const std::vector<RuntimeMentionedPath>& mentioned);

json::Json skill_catalog_json(const SkillCatalog& catalog);

}  // namespace zarvo::api
