/*
 * Builds the instruction part of a run's configuration as one JSON object: the system text,
 * developer notes, parts placed before the user's message, stable context parts, and the lists of
 * documents, folders and artifacts. build_turn_instructions is the entry point; it reads one
 * TurnInstructionsInput, and the helpers above it turn slices of that input into text or JSON
 * without keeping state between calls. Clock values come from the LocalClock passed in, so the
 * system text, activity part and snippet of one call agree on the time. Sections with nothing to
 * say are mostly left out, while the top-level keys are set on every call.
 */
#include "api/runtime_assembly/turn_instructions.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/record_value.h"
#include "util/text.h"

namespace zarvo::api {

namespace {

// Shared by the tool state note, the mention note, the linked folder note and the stable context,
// so an edit here changes the model's picture of the shell in all of them at once.
constexpr std::string_view kBashNote =
    "zarvo_bash is just-bash, a constrained virtual shell for file inspection and simple text edits. Allowed command "
    "surface for this tool: pwd, ls, cat, head, tail, wc, find, rg, grep, sed, awk, sort, uniq, tr, cut, paste, "
    "printf, echo, cp, mv, rm, mkdir, touch, jq, and diff. Files are under /input, /work, /output, /tmp, and linked "
    "folders under /mnt/<mount>; writable mount edits become reviewable write-back diffs. For JavaScript or MCP "
    "batching, use zarvo_node_sandbox_execute.";

std::string_view on_off(bool on) { return on ? "enabled" : "disabled"; }

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// Drops blank lines before joining, so a caller can't use an empty string as a paragraph break;
// text that needs one is built by hand, as the binding inventory is. The kept views point into the
// argument, which outlives the join.
std::string join_lines(const std::vector<std::string>& lines) {
  std::vector<std::string_view> kept;
  for (const auto& line : lines) {
    if (!blank(line)) kept.push_back(line);
  }
  return fmt::format("{}", fmt::join(kept, "\n"));
}

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

// Splits an instant into calendar fields in the process's local zone plus the part below one
// second, which std::tm has no room for.
LocalParts local_parts(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // floor rounds toward the past, which keeps nanos between 0 and 999999999 even before 1970: a
  // quarter second before the epoch gives second -1 and nanos 750000000, where truncation would
  // give a negative fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  LocalParts parts;
  parts.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  ::localtime_r(&t, &parts.tm);
  return parts;
}

// strftime returns 0 when the result doesn't fit in the buffer, which would yield an empty string.
// The patterns used here expand to about twenty characters; a much longer one needs a larger
// buffer.
std::string format_tm(const std::tm& tm, const char* pattern) {
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

// Writes the fraction in the shortest of three widths that loses nothing, and leaves it out when
// zero: 250000000 nanoseconds becomes .250, 1500000 becomes .001500, and 1 becomes .000000001.
std::string local_rfc3339(const LocalParts& p) {
  std::string out = format_tm(p.tm, "%Y-%m-%dT%H:%M:%S");
  if (p.nanos != 0) {
    if (p.nanos % 1000000 == 0) out += fmt::format(".{:03}", p.nanos / 1000000);
    else if (p.nanos % 1000 == 0) out += fmt::format(".{:06}", p.nanos / 1000);
    else out += fmt::format(".{:09}", p.nanos);
  }
  // tm_gmtoff counts seconds east of UTC. The sign is taken off before dividing so that hours and
  // minutes are both positive: -12600 gives -, 3 and 30, printed as -03:30. Zero prints as +00:00.
  long offset = p.tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

// Continues after the inserted text, so a replacement that contains the searched text is not
// expanded again and the loop ends. The searched text must not be empty, because find would then
// match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Looks for a zone name in the TZ variable, then /etc/timezone, then the target of the
// /etc/localtime link. An empty result means no name was found, and the activity part then omits
// its time zone line.
std::string system_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    // TZ may carry a leading colon, as in :Europe/Paris, which is not part of the name. An
    // absolute path is no zone name either, so it falls through to the files below.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty() && name.front() != '/') return std::string(name);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line) && !blank(line)) return std::string(util::trim_unicode(line));
  char target[512];
  // readlink adds no terminating zero, so the text is bounded by the returned length. A negative
  // result, as when /etc/localtime is a plain file and not a link, skips this source.
  ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    std::string_view link(target, static_cast<std::size_t>(n));
    auto at = link.find("zoneinfo/");
    // The 9 is the length of the marker searched for, so /usr/share/zoneinfo/Europe/Paris yields
    // Europe/Paris.
    if (at != std::string_view::npos) return std::string(link.substr(at + 9));
  }
  return {};
}

bool has_tool(const std::vector<Tool>& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const Tool& t) { return t.function.name == name; });
}

// Puts a display name before the model for the providers in the table, and gives the bare model
// for others. The lookup is case-sensitive and runs on the trimmed provider.
std::string image_label(const ImageBackend& backend) {
  auto provider = util::trim_unicode(backend.provider);
  auto model = std::string(util::trim_unicode(backend.model));
  static const std::map<std::string_view, std::string_view> names{
      {"gemini", "Gemini"}, {"openai", "OpenAI"}, {"replicate", "Replicate"}, {"openrouter", "OpenRouter"}};
  auto it = names.find(provider);
  if (it == names.end()) return model;
  return fmt::format("{} \u00b7 {}", it->second, model);
}

// Tells the model which modes and tools are on for this turn. The toggles come from the context
// modes, but the callable tools are counted from the actual tool list, so the two can differ; the
// closing line says which one wins.
std::string tool_state_note(const TurnInstructionsInput& in) {
  const auto& m = in.context.modes;
  // Either tool name switches on the image guidance. Image mode without such a tool gets the
  // legacy line instead, so the model isn't told to call a tool it lacks.
  bool image_callable = has_tool(in.tools, "zarvo_image_generate") || has_tool(in.tools, "zarvo_image_create_or_edit");
  std::vector<std::string> lines{
      fmt::format("Online/web mode: {}.", on_off(m.online)),
      fmt::format("MCP tools mode: {}.", on_off(m.mcp)),
      fmt::format("Document tools mode: {}.", on_off(m.docs)),
      fmt::format("Memory mode: {}.", on_off(m.memory)),
      fmt::format("History mode: {}.", on_off(m.history)),
  };
  if (image_callable) {
    lines.push_back("Image generation: enabled (zarvo_image_create_or_edit is callable this turn).");
    lines.push_back(
        "For user requests to create, draw, generate, render, or edit a raster image, call zarvo_image_create_or_edit "
        "directly. Do not delegate or offer inline SVG unless the user explicitly asks for delegation, SVG, or code.");
    if (in.image_backend && !blank(in.image_backend->model)) {
      lines.push_back(fmt::format("Image generation backend for this turn: {}.", image_label(*in.image_backend)));
    }
    lines.push_back(
        "zarvo_image_create_or_edit supports provider-neutral options: aspect_ratio, image_size, quality, "
        "output_format, output_compression, background, moderation, and count. Use them only when the user asks for "
        "those properties; otherwise omit them.");
  } else if (m.image) {
    lines.push_back("Image generation: enabled (legacy direct image flow).");
  } else {
    lines.push_back("Image generation: disabled.");
  }
  lines.push_back(fmt::format("Directly callable tool schemas supplied for this turn: {}.", in.tools.size()));
  // An unset flag counts as false here, so the number covers tools marked explicitly.
  auto trusted = std::count_if(in.tools.begin(), in.tools.end(), [](const Tool& t) { return t.trusted.value_or(false); });
  lines.push_back(fmt::format("Trusted directly callable tools: {}.", trusted));
  const auto& summary = in.code_mode_summary;
  // The summary is loosely typed JSON, so its shape is checked before the flag is read as a bool.
  // A missing key or a string such as "true" counts as disabled.
  bool code_mode = summary.is_object() && summary.contains("enabled") && summary["enabled"].is_boolean() &&
                   summary["enabled"].get<bool>();
  lines.push_back(fmt::format("Node Sandbox MCP code mode: {}.", on_off(code_mode)));
  if (code_mode) {
    std::uint64_t count = 0;
    // A missing, fractional or negative count leaves 0. The unsigned test comes before the signed
    // read so that a value beyond the int64 range is not mistaken for a negative one.
    if (auto it = summary.find("toolCount"); it != summary.end() && it->is_number_integer() &&
                                             (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      count = it->get<std::uint64_t>();
    }
    lines.push_back(fmt::format(
        "Node Sandbox MCP available/loadable bindings indexed for this turn: {}. Load exact bindings with "
        "zarvo_node_sandbox_get_tools before zarvo_node_sandbox_execute. {}",
        count, kBashNote));
    if (auto catalog = summary.find("catalog"); catalog != summary.end() && catalog->is_object()) {
      if (auto skills = catalog->find("skills"); skills != catalog->end() && skills->is_array() && !skills->empty()) {
        lines.push_back(fmt::format(
            "Code Mode skill packages available this turn: {}. Load Zarvo Skills bindings with "
            "zarvo_node_sandbox_get_tools before calling search_skills, get_skill, read_skill_file, or skill_* "
            "functions inside sandbox code.",
            skills->size()));
      }
    }
  }
  if (in.context.catalog_warning) lines.push_back("MCP tool catalog warning: " + *in.context.catalog_warning);
  lines.push_back(
      "The actual tool schema list is authoritative. This note only records user/tool toggle state for this request.");
  return join_lines(lines);
}

// Tells a child run how to ask its parent for input, since plain text ends the child. The
// delegation line depends on the spawn_agent tool alone; the targets themselves are listed by
// stable_context_parts, which also needs a non-empty target list.
std::string child_protocol_note(const TurnInstructionsInput& in) {
  return join_lines({
      "You are running as a delegated child agent.",
      "Use agent_message with type=\"question\" or type=\"clarification\" when you need your parent or the user to "
      "provide missing information before you can complete the task.",
      "Do not ask for missing information in plain assistant text; plain text is treated as a completed child result "
      "and the parent cannot resume you.",
      has_tool(in.tools, "spawn_agent")
          ? "When spawn_agent is available and delegation targets are listed in stable context, you may delegate "
            "specialized subtasks directly to those agents."
          : "No nested delegation targets are available in this run snapshot.",
      "If a nested child asks for information and you already know the answer, call respond_to_agent with its "
      "childRunId. If you need your parent to answer first, call agent_message, then respond_to_agent after you "
      "resume.",
      "When your assigned task is complete, either provide the final answer normally or call agent_message with "
      "type=\"result\" for an explicit final result.",
  });
}

// Turns raw mentions into paths with a known source, mount and write permission. Mentions with an
// empty path, with no matching linked folder, or repeating an accepted path are dropped silently,
// and the rest keep their order.
std::vector<RuntimeMentionedPath> resolve_mentions(const TurnInstructionsInput& in) {
  std::vector<RuntimeMentionedPath> resolved;
  std::vector<std::string> keys;
  for (const auto& mention : in.mentioned_paths) {
    std::string path = normalize_virtual_path(mention.path);
    if (path.empty()) continue;
    RuntimeMentionedPath out;
    out.path = path;
    // A type given by the mention wins. Without one, a trailing slash in the normalized path means
    // folder, and anything else means file.
    out.type = mention.type && !blank(*mention.type) ? *mention.type : (path.ends_with('/') ? "folder" : "file");
    std::string mount(util::trim_unicode(mention.mount));
    // Takes the first segment of the mount: uploads/a gives uploads. Without a slash, find returns
    // npos and substr keeps the whole string.
    std::string head = mount.substr(0, mount.find('/'));
    // Either the source or the mount is enough to classify a mention. This branch comes first, so
    // a mention that fits both uploads and artifacts is treated as a read-only upload.
    if (mention.source == "upload" || head == "uploads") {
      out.source = "upload";
      out.mount = "uploads";
      out.writable = false;
    } else if (mention.source == "artifact" || head == "artifacts") {
      out.source = "artifact";
      out.mount = "artifacts";
      // An artifact can be written as a single file; a mention of an artifact folder stays
      // read-only.
      out.writable = out.type == "file";
    } else {
      struct Candidate {
        std::size_t score;
        std::string name;
        bool allow_write;
      };
      std::vector<Candidate> candidates;
      // The longest matching folder name wins, so nested mounts resolve to the inner one: for
      // docs/api/a.md, the names docs and docs/api both match with scores 4 and 8, and docs/api is
      // taken. The added slash stops docs from matching docs2/a.md.
      for (const auto& folder : in.context.linked_folders) {
        std::string name = normalize_folder_path(folder.name);
        if (!name.empty() && path.starts_with(name + "/")) candidates.push_back({name.size(), name, folder.allow_write});
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
      // Two matches of equal length are prefixes of the same path and so the same name. Nothing
      // then tells which folder, and which write permission, is meant, so the mention is dropped.
      if (candidates.empty() || (candidates.size() > 1 && candidates[0].score == candidates[1].score)) continue;
      out.source = "linked-folder";
      out.mount = candidates[0].name;
      out.writable = candidates[0].allow_write;
    }
    out.title = mention.title;
    // Paths that differ only in ASCII case count as duplicates, and the first one is kept with its
    // title and type. The key is stored after a mention has resolved, so a dropped one doesn't
    // block a later one with the same path.
    std::string key = util::ascii_lower(path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    resolved.push_back(std::move(out));
  }
  return resolved;
}

// Values from the mention are escaped because they end up inside quoted attributes and element
// text; a raw quote or angle bracket in a file name would break the element.
std::string mention_line(const RuntimeMentionedPath& m) {
  std::string title;
  if (m.title && !blank(*m.title)) title = fmt::format(" title=\"{}\"", escape_xml_text(*m.title));
  return fmt::format("  <path type=\"{}\" source=\"{}\" mount=\"{}\" writable=\"{}\"{}>{}</path>",
                     escape_xml_text(m.type.value_or("file")), escape_xml_text(m.source.value_or("linked-folder")),
                     escape_xml_text(m.mount), m.writable ? "true" : "false", title, escape_xml_text(m.path));
}

std::string mentioned_paths_note(const std::vector<RuntimeMentionedPath>& resolved) {
  std::vector<std::string> lines{
      "<mentioned_paths>",
      "These are virtual Zarvo file paths explicitly mentioned by the user in the current message. They are scoped to "
      "the active assistant; available tool results remain authoritative if a path moved or was removed."};
  // Remembers whether an artifact was listed, so the artifact advice is appended once however many
  // there are, and not at all without one.
  bool artifact = false;
  for (const auto& m : resolved) {
    lines.push_back(mention_line(m));
    artifact = artifact || m.source == "artifact";
  }
  lines.push_back("</mentioned_paths>");
  lines.emplace_back(kBashNote);
  lines.push_back(
      "When zarvo_bash is available, inspect and edit mentioned linked-folder paths through the corresponding "
      "/mnt/<mount> sandbox mount. Otherwise use zarvo_fs_read for file mentions, zarvo_fs_search for folder mentions, "
      "and zarvo_fs_write only for writable linked-folder or artifact paths when the user asks for changes.");
  if (artifact) {
    lines.push_back(
        "Artifact mentions: the rendered preview is generated from the .html file at the given path. To modify the "
        "artifact, use zarvo_fs_read on that path and zarvo_fs_write to apply changes. Do NOT call "
        "zarvo_artifact_create. The preview re-renders automatically when the source changes.");
  }
  return join_lines(lines);
}

json::Json note(std::string_view name, std::string content) {
  return json::Json{{"name", name}, {"content", std::move(content)}};
}

// The key identifies the part: stable_context_parts uses it both to sort parts and to keep one
// part per key, so two different parts must not share it.
json::Json stable_part(std::string_view kind, std::string_view key, std::string_view title, std::string content) {
  return json::Json{{"kind", kind}, {"semanticKey", key}, {"title", title}, {"content", std::move(content)}};
}

// Indexed by tm_wday, which counts from 0 for Sunday, so the order must stay as it is.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Collects optional parts first, then sorts and tidies them. Lists whose input order may vary
// should be put in a fixed order here, as the delegation targets are, if equal inputs are to give
// equal text.
json::Json stable_context_parts(const TurnInstructionsInput& in) {
  std::vector<json::Json> candidates;
  const auto& catalog = in.context.code_mode_catalog;
  // The workflow text and the inventory go together: both need code mode in the sandbox policy and
  // a catalog with at least one server.
  if (in.context.sandbox_policy.code_mode_enabled() && catalog && !catalog->servers.empty()) {
    candidates.push_back(stable_part(
        "tool_guidance", "tool_guidance:sandbox_workflow", "Node Sandbox MCP workflow",
        join_lines({
            "Node Sandbox MCP workflow:",
            "- MCP inventory names are available/loadable bindings, not executable contracts.",
            "- Before any `zarvo_node_sandbox_execute` code calls an MCP binding, call `zarvo_node_sandbox_get_tools` "
            "with the exact binding names and `include_output_types: true`.",
            "- Pass the returned `executeLoadedTools` exactly as `zarvo_node_sandbox_execute.loaded_tools`.",
            "- Use the returned TypeScript contract for input and output shapes; do not guess provider-native response "
            "shapes.",
            "- If the exact `Server.tool` name is clear from the inventory, call `zarvo_node_sandbox_get_tools` "
            "directly.",
            "- Use `zarvo_node_sandbox_search_tools` only when the binding is unknown or ambiguous.",
            "- Call MCP tools from JavaScript using the namespace globals shown in the TypeScript contract, e.g. "
            "`await Spotify.search_catalog(input)`.",
            "- `bindings.<Namespace>` is also available for compatibility, but direct namespace globals are "
            "preferred.",
            "- Code Mode skill APIs and skill scripts are listed under Zarvo Skills when available. Load them with "
            "`zarvo_node_sandbox_get_tools`; then call `search_skills`, `get_skill`, `read_skill_file`, or loaded "
            "`skill_*` functions directly in sandbox code.",
            "- Skill files use virtual `skill://` paths. Do not infer or request host AppData paths.",
            "- `zarvo_node_sandbox_execute` code is a script body, not a module.",
            fmt::format("- {}", kBashNote),
        })));
    // The names appear twice on purpose in the inventory: as a JSON array taken from the catalog's
    // flat tool list, then grouped by server from the servers' own lists.
    json::Json bindings = json::Json::array();
    for (const auto& tool : catalog->tools) bindings.push_back(tool.binding);
    // Lines joined here keep their blank separators, which the join of note
    // lines would drop.
    std::string inventory = "available_sandbox_mcp_bindings:\n" + bindings.dump(2) +
                            "\n\nThese names are available to load, not already loaded. To call any binding from "
                            "sandbox JavaScript, first call `zarvo_node_sandbox_get_tools` with exact names and "
                            "`include_output_types: true`, then pass its `executeLoadedTools` to "
                            "`zarvo_node_sandbox_execute.loaded_tools`.\n" +
                            std::string(kBashNote) + "\n\nAvailable bindings by server:";
    for (const auto& server : catalog->servers) {
      std::vector<std::string_view> names;
      for (const auto& tool : server.tools) names.push_back(tool.binding);
      inventory += fmt::format("\n- {}: {}", server.server_label, fmt::join(names, ", "));
    }
    candidates.push_back(stable_part("mcp_code_mode_inventory", "mcp_inventory:current_catalog",
                                     "Available MCP sandbox bindings", std::move(inventory)));
  }
  if (in.skills.enabled()) {
    std::string content =
        "The following assigned skills may be loaded automatically when directly relevant to the user request.\n"
        "Call zarvo_use_skill with one listed name to load the full skill instructions. Do not call it for "
        "manual-only skills, unavailable skills, or unrelated requests.\n"
        "If a skill lists paths, use it automatically only when the current task or mentioned files match those path "
        "patterns.\n";
    for (const auto& skill : in.skills.skills) content += "\n" + format_skill_catalog_line(skill.entry);
    candidates.push_back(stable_part("skills", "skills:model_invocable_catalog", "Available automatic skills",
                                     std::move(content)));
  }
  // Targets are shown when the model can also act on them, so both the tool and at least one
  // target are required.
  if (has_tool(in.tools, "spawn_agent") && !in.targets.empty()) {
    std::vector<std::string> lines;
    for (const auto& target : in.targets) lines.push_back(format_subagent_target_line(target));
    // Sorting the finished lines makes the text independent of the order in which targets were
    // supplied. Skills above keep their given order.
    std::sort(lines.begin(), lines.end());
    std::string content = "Available delegation targets for this turn:";
    for (const auto& line : lines) content += "\n" + line;
    content +=
        "\n\nIf the user explicitly names one of these assistants, route to that target. Do not invent unavailable "
        "assistants.\nDelegation is joined: after spawn_agent is called, the parent run waits for the child result "
        "before finalizing its answer.\nWhen a delegated task depends on uploaded/generated images or files, pass only "
        "the needed ids in spawn_agent.attachmentRefs so the child can see and use those selected attachments.";
    candidates.push_back(stable_part("subagents", "delegation:available_targets", "Available delegation targets",
                                     std::move(content)));
  }
  // The map yields parts in key order, so delegation comes before mcp_inventory, then skills, then
  // tool_guidance, whatever the order of collection. A later part with the same key would replace
  // an earlier one.
  std::map<std::string, json::Json> by_key;
  for (auto& part : candidates) {
    std::string key(util::trim_unicode(part["semanticKey"].get<std::string>()));
    std::string content(util::trim_unicode(part["content"].get<std::string>()));
    // A part without a key or content is skipped, while a missing title falls back to the key.
    if (key.empty() || content.empty()) continue;
    std::string title(util::trim_unicode(part["title"].get<std::string>()));
    part["semanticKey"] = key;
    part["content"] = content;
    part["title"] = title.empty() ? key : title;
    by_key[key] = std::move(part);
  }
  json::Json out = json::Json::array();
  for (auto& [key, part] : by_key) out.push_back(std::move(part));
  return out;
}

}  // namespace

// Reads the time once. The zone name is for display: local_parts converts with the process's own
// zone and does not look at it, so setting a different name leaves the printed times unchanged.
LocalClock LocalClock::system() { return LocalClock{std::chrono::system_clock::now(), system_time_zone()}; }

// Works character by character from the input, so the ampersands it inserts are not escaped a
// second time. Calling it twice on the same text would escape them again.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Replaces both spellings of a placeholder, with and without inner dashes, by the same value;
// unknown placeholders stay in the text. The passes run one after another over the whole text,
// names first, so a date placeholder inside a name is expanded too.
std::string expand_prompt_placeholders(std::string_view text, std::string_view ai_name,
                                       const std::optional<std::string>& user_name, const LocalClock& clock) {
  // Date, time and datetime derive from this one conversion, so they can't disagree around
  // midnight.
  auto parts = local_parts(clock.now);
  // A missing or blank user name becomes the word User, so the sentence around the placeholder
  // still reads.
  std::string user = user_name && !blank(*user_name) ? std::string(util::trim_unicode(*user_name)) : "User";
  std::string out(text);
  out = replace_all(std::move(out), "{{-AI_NAME-}}", ai_name);
  out = replace_all(std::move(out), "{{AI_NAME}}", ai_name);
  out = replace_all(std::move(out), "{{-USER_NAME-}}", user);
  out = replace_all(std::move(out), "{{USER_NAME}}", user);
  std::string date = format_tm(parts.tm, "%Y-%m-%d");
  std::string time = format_tm(parts.tm, "%H:%M:%S");
  std::string datetime = local_rfc3339(parts);
  out = replace_all(std::move(out), "{{-CURRENT_DATE-}}", date);
  out = replace_all(std::move(out), "{{CURRENT_DATE}}", date);
  out = replace_all(std::move(out), "{{-CURRENT_TIME-}}", time);
  out = replace_all(std::move(out), "{{CURRENT_TIME}}", time);
  out = replace_all(std::move(out), "{{-CURRENT_DATETIME-}}", datetime);
  out = replace_all(std::move(out), "{{CURRENT_DATETIME}}", datetime);
  return out;
}

// Builds one line per skill, dropping the label along with a value that is absent. An untrusted,
// user-invocable skill with command plan, name Planner, source user and nothing else gives: -
// /plan (Planner) [source=user, untrusted, slash].
std::string format_skill_catalog_line(const runtime::store::RuntimeSkillCatalogEntry& entry) {
  std::vector<std::string> tags{fmt::format("source={}", entry.source), entry.trusted ? "trusted" : "untrusted",
                                entry.user_invocable ? "slash" : "model-only"};
  if (entry.code_mode_callable) tags.emplace_back("code-mode");
  auto description = compact_text(entry.description, 180);
  auto when = compact_text(entry.when_to_use, 180);
  return fmt::format("- /{} ({}) [{}]{}{}{}{}", entry.command_name, entry.name, fmt::join(tags, ", "),
                     description ? " " + *description : "", when ? " When to use: " + *when : "",
                     entry.argument_hint ? fmt::format(" Args: {}.", *entry.argument_hint) : "",
                     entry.paths.empty() ? "" : fmt::format(" Paths: {}.", fmt::join(entry.paths, ", ")));
}

// A blank name falls back to the id, and the id is printed as well because names may repeat. For
// id a1 with nothing else set the line is: - a1 (a1): No description Tools: none.
std::string format_subagent_target_line(const RuntimeSubagentTarget& t) {
  const std::string& name = t.assistant_name && !blank(*t.assistant_name) ? *t.assistant_name : t.assistant_id;
  std::string description = t.assistant_description && !blank(*t.assistant_description) ? *t.assistant_description
                                                                                         : "No description";
  std::string tools = t.tool_names.empty() ? "Tools: none" : fmt::format("Tools: {}", fmt::join(t.tool_names, ", "));
  std::string caps =
      t.capability_tags.empty() ? "" : fmt::format(" Capabilities: {}.", fmt::join(t.capability_tags, ", "));
  return fmt::format("- {} ({}): {} {}{}", name, t.assistant_id, description, tools, caps);
}

json::Json build_turn_instructions(const TurnInstructionsInput& in, const LocalClock& clock) {
  const auto& assistant = in.assistant;
  json::Json out = json::Json::object();
  out["staticSystem"] =
      expand_prompt_placeholders(in.system ? *in.system : assistant.prompt, assistant.name, in.user_name, clock);

  json::Json notes = json::Json::array();
  notes.push_back(note("tool_state", tool_state_note(in)));
  if (in.child_run) notes.push_back(note("child_delegation_protocol", child_protocol_note(in)));
  // Mentions are resolved before the note is made, so a message whose mentions were all dropped
  // gets no empty mention block.
  auto resolved = resolve_mentions(in);
  if (!resolved.empty()) notes.push_back(note("mentioned_paths", mentioned_paths_note(resolved)));
  // Depends on linked folders being present, not on mentions, so the shell note may appear in both
  // notes of one turn.
  if (!in.context.linked_folders.empty()) notes.push_back(note("linked_folder_mounts", std::string(kBashNote)));
  if (is_native_tool_enabled(assistant, in.snippet, "zarvo_artifact_create", false)) {
    notes.push_back(note("artifact_network_policy", artifact_network_policy_text(in.context.artifact_network_policy)));
  }
  out["developerNotes"] = std::move(notes);

  auto parts = local_parts(clock.now);
  std::vector<std::string> activity{
      "Current user activity:",
      fmt::format("- Local date/time: {}, {}", format_tm(parts.tm, "%Y-%m-%d %H:%M"), kWeekdays[parts.tm.tm_wday])};
  // The zone line is left out when no name was found; the local date and time above it are still
  // given.
  if (!blank(clock.time_zone)) activity.push_back(fmt::format("- Time zone: {}", clock.time_zone));
  activity.push_back("Use this when interpreting relative dates, weekdays, and time-sensitive requests in the current turn.");
  json::Json prefix = json::Json::array();
  prefix.push_back({{"kind", "user_activity"}, {"content", join_lines(activity)}});
  // The snippet follows the activity part and is skipped when its prompt is blank. A skill id in
  // its metadata changes the kind to skill, while the text is expanded the same way for both.
  if (in.snippet && !blank(in.snippet->prompt)) {
    bool skill = in.snippet->metadata && in.snippet->metadata->skill_id;
    prefix.push_back({{"kind", skill ? "skill" : "snippet"},
                      {"content", expand_prompt_placeholders(in.snippet->prompt, assistant.name, in.user_name, clock)}});
  }
  out["currentUserPrefixParts"] = std::move(prefix);
  out["stableContextParts"] = stable_context_parts(in);

  json::Json documents = json::Json::array();
  for (const auto& d : in.context.documents) documents.push_back(json::record_value(d));
  json::Json folders = json::Json::array();
  for (const auto& f : in.context.linked_folders) folders.push_back(json::record_value(f));
  json::Json artifacts = json::Json::array();
  for (const auto& a : in.context.artifacts) artifacts.push_back(json::record_value(a));
  out["documents"] = std::move(documents);
  out["linkedFolders"] = std::move(folders);
  out["artifacts"] = std::move(artifacts);
  // The key is written as null rather than omitted, so the object has the same set of top-level
  // keys on each call.
  out["injectedFiles"] = nullptr;
  out["artifactNetworkPolicy"] = {{"mode", in.context.artifact_network_policy.mode},
                                  {"allowedHosts", in.context.artifact_network_policy.allowed_hosts}};
  return out;
}

}  // namespace zarvo::api
