/*
 * Renders a prompt assembly into the tagged text the model would see and estimates how many tokens
 * that text and the tool schemas take. Each part renderer turns one JSON object into a block, or
 * into nothing when its content is blank. render_runtime_prompt gathers those blocks with the
 * catalogues and the injected files, and build_prompt_parts measures the result. Members that are
 * missing or of the wrong type read as empty, so a malformed assembly yields less text, not an
 * error.
 */
#include "api/runtime_assembly/prompt_parts.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/text.h"

namespace zarvo::api {

namespace {

std::string member_text(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(util::trim_unicode(it->get_ref<const std::string&>()));
}

// Counts 3.5 characters to a token and rounds up, so 7 characters give 2 tokens and 8 give 3. The
// upper clamp is needed because converting a double beyond the integer's range is undefined
// behaviour.
std::uint64_t estimate_tokens(std::uint64_t chars) {
  double tokens = std::ceil(static_cast<double>(chars) / 3.5);
  if (!(tokens > 0)) return 0;
  if (tokens >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(tokens);
}

const json::Json* array_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> render_stable_context_part(const json::Json& part) {
  auto content = member_text(part, "content");
  if (content.empty()) return std::nullopt;
  return fmt::format("<stable_thread_context kind=\"{}\" semantic_key=\"{}\" title=\"{}\">\n{}\n</stable_thread_context>",
                     member_text(part, "kind"), member_text(part, "semanticKey"), member_text(part, "title"), content);
}

std::optional<std::string> render_current_user_prefix_part(const json::Json& part) {
  auto content = member_text(part, "content");
  if (content.empty()) return std::nullopt;
  return fmt::format("<current_user_context kind=\"{}\">\n{}\n</current_user_context>", member_text(part, "kind"),
                     content);
}

std::optional<std::string> render_developer_note(const json::Json& note) {
  auto content = member_text(note, "content");
  if (content.empty()) return std::nullopt;
  return fmt::format("<runtime_note name=\"{}\">\n{}\n</runtime_note>", member_text(note, "name"), content);
}

// Pieces go out in a fixed order: stable context, user prefix, notes, documents, folders, injected
// files. The first two groups are joined into one piece each, while every note is a piece of its
// own; blank lines separate them all alike.
std::string render_runtime_prompt(const json::Json& assembly) {
  auto joined = [&](std::string_view key, auto render) {
    std::vector<std::string> texts;
    if (const auto* parts = array_member(assembly, key)) {
      for (const auto& part : *parts) {
        if (auto text = render(part)) texts.push_back(std::move(*text));
      }
    }
    return texts;
  };
  std::vector<std::string> pieces;
  pieces.push_back(fmt::format("{}", fmt::join(joined("stableContextParts", render_stable_context_part), "\n\n")));
  pieces.push_back(fmt::format("{}", fmt::join(joined("currentUserPrefixParts", render_current_user_prefix_part), "\n\n")));
  for (auto& note : joined("developerNotes", render_developer_note)) pieces.push_back(std::move(note));
  if (const auto* docs = array_member(assembly, "documents"); docs && !docs->empty()) {
    pieces.push_back(fmt::format("<document_catalog>\n{}\n</document_catalog>", json::dump(*docs)));
  }
  if (const auto* folders = array_member(assembly, "linkedFolders"); folders && !folders->empty()) {
    pieces.push_back(fmt::format("<linked_folders_catalog>\n{}\n</linked_folders_catalog>", json::dump(*folders)));
  }
  if (auto injected = member_text(assembly, "injectedFiles"); !injected.empty()) {
    pieces.push_back(fmt::format("<injected_files>\n{}\n</injected_files>", injected));
  }
  // A group without parts was pushed as an empty string; left in, it would add a stray blank
  // separator to the text and to the count.
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  return fmt::format("{}", fmt::join(pieces, "\n\n"));
}

json::Json build_prompt_parts(const json::Json& assembly, const std::vector<Tool>& tools) {
  // Stays empty without tools, so the estimate is 0; a serialised empty array would count 2
  // characters, hence 1 token.
  std::string tool_text;
  if (!tools.empty()) {
    json::Json array = json::Json::array();
    for (const auto& tool : tools) array.push_back(tool_definition_json(tool));
    tool_text = json::dump(array);
  }
  std::string prompt = render_runtime_prompt(assembly);
  std::uint64_t tool_chars = util::utf8_char_count(tool_text);
  std::uint64_t prompt_chars = util::utf8_char_count(prompt);
  return json::Json{{"toolSchemaTokens", estimate_tokens(tool_chars)},
                    {"runtimePromptTokens", estimate_tokens(prompt_chars)},
                    {"toolSchemaChars", tool_chars},
                    {"runtimePromptChars", prompt_chars},
                    {"toolCount", tools.size()}};
}

}  // namespace zarvo::api
