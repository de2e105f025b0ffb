/*
 * Turns a run's prompt assembly into text sections and places them in the message list of a turn.
 * Each renderer trims its parts, drops the blank ones and answers none when nothing is left, so an
 * empty wrapper never reaches the model. The injection step puts the stable context at the front
 * and gathers the rest into one message just before the last user message. The system prompt is
 * chosen separately and is not part of the message list. Nothing here keeps state: the message
 * list the caller hands in is the only thing changed.
 */
#include "runtime/executor/prompt_injection.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/html_escape.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using providers::ChatMessage;
using providers::ChatRole;

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// No parts gives none rather than an empty string, which lets callers tell "nothing to add" from
// text.
std::optional<std::string> joined(const std::vector<std::string>& parts, std::string_view separator = "\n\n") {
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, separator));
}

// The RuntimeContext role keeps this text apart from real user turns, so the search for the last
// user message cannot land on an injected one.
ChatMessage context_message(std::string text) {
  return ChatMessage{ChatRole::RuntimeContext, {providers::TextPart{std::move(text), std::nullopt}}};
}

constexpr std::string_view DOCUMENT_RULES =
    "<document_access_rules>\nDocuments show metadata only. Use zarvo_fs_search for listing/finding in \"uploads/\" "
    "and zarvo_fs_read for content.\n\nACCESS METHODS:\n{ path: \"uploads/\", mode: \"list\" } \u2192 List all "
    "uploaded documents\n{ path: \"uploads/\", mode: \"find\", find: \"filename.md\" } \u2192 Find document by "
    "name\n{ path: \"uploads/filename.md\" } \u2192 Read full document\n{ path: \"uploads/filename.md\", lines: "
    "\"1-50\" } \u2192 Read specific lines\n\nContent search is not supported for uploads.\n\nRULES:\n\u2705 Use "
    "zarvo_fs_search with path starting with \"uploads/\" for list/find\n\u2705 Use zarvo_fs_read with path starting "
    "with \"uploads/\" to read content\n\u2705 Cite line numbers when quoting\n\u274c Never guess content from "
    "document names alone\n</document_access_rules>";

// This text is itself a format string: doubled braces come out as single ones, and the lone {}
// takes the folder lines. A single brace added to the prose would break the formatting at run
// time, since the template is not checked at compile time. DOCUMENT_RULES above is passed as an
// argument instead, so its braces are written singly.
constexpr std::string_view FOLDER_TEMPLATE =
    "<linked_folders_catalog>\n<folder_access_rules>\nLinked folders (mounts) are external directories. Use "
    "zarvo_fs_search to list/find/search, zarvo_fs_read to read content, zarvo_fs_write to modify.\n- Start with "
    "zarvo_fs_search({{ path: \".\", mode: \"list\" }}) to see available mounts\n- Use zarvo_fs_search({{ path: "
    "\"mountname/\", mode: \"list\" }}) to explore directories\n- Use zarvo_fs_search({{ path: \"mountname/\", mode: "
    "\"find\", find: \"file.md\" }}) to locate a file\n- Use zarvo_fs_search({{ path: \"mountname/\", mode: "
    "\"content\", pattern: \"term\" }}) to search content\n- Use zarvo_fs_read({{ path: \"mountname/path/file.md\" "
    "}}) to read file content\n- Write operations require folder to have allowWrite enabled\n</folder_access_rules>\n"
    "<available_folders>\n{}\n</available_folders>\n</linked_folders_catalog>";

// Also a run-time format string, with the same brace doubling. Its rule that the first listed
// artifact is the current target depends on the sort order in build_context_catalog_message.
constexpr std::string_view ARTIFACT_TEMPLATE =
    "<artifact_catalog>\n<artifact_access_rules>\nArtifacts are saved editable source files. Use zarvo_fs_search to "
    "list/find/search, zarvo_fs_read to inspect source, and zarvo_fs_write to edit existing artifacts.\n- If the user "
    "asks to change, update, fix, wire, add to, style, or otherwise modify an existing artifact, DO NOT call "
    "zarvo_artifact_create. Edit the existing artifact source with zarvo_fs_read then zarvo_fs_write.\n- For "
    "ambiguous follow-ups like \"make it searchable\" or \"wire search\", treat the first artifact in "
    "available_artifacts as the current target unless the user names another artifact.\n- Use zarvo_fs_search({{ "
    "path: \"artifacts/\", mode: \"list\" }}) to list saved artifacts when unsure.\n- Use zarvo_fs_read({{ path: "
    "\"artifacts/<artifact-id>/index.html\" }}) to read source and content hash.\n- Use zarvo_fs_write with "
    "expectedHash/checksum from the latest read to edit source safely.\n- Use zarvo_artifact_create only for "
    "genuinely new artifacts or when the user explicitly asks to create another separate artifact.\n"
    "</artifact_access_rules>\n<available_artifacts>\n{}\n</available_artifacts>\n</artifact_catalog>";

}  // namespace

// Parts keep the order of the assembly. The key and title become attributes only when they hold
// more than blanks, and attribute values are escaped so that a quote in a title cannot end the
// attribute early.
std::optional<std::string> render_stable_context_parts(const store::RuntimePromptAssembly& assembly) {
  std::vector<std::string> parts;
  for (const auto& part : assembly.stable_context_parts) {
    const auto content = trimmed(part.content);
    if (content.empty()) continue;
    std::string attributes;
    if (part.semantic_key && !trimmed(*part.semantic_key).empty()) {
      attributes += fmt::format(" semantic_key=\"{}\"", util::escape_html_attribute(trimmed(*part.semantic_key)));
    }
    if (part.title && !trimmed(*part.title).empty()) {
      attributes += fmt::format(" title=\"{}\"", util::escape_html_attribute(trimmed(*part.title)));
    }
    parts.push_back(fmt::format("<stable_thread_context kind=\"{}\"{}>\n{}\n</stable_thread_context>",
                                util::escape_html_attribute(trimmed(part.kind)), attributes, content));
  }
  return joined(parts);
}

// Its result is handed to build_context_catalog_message as the user context, which makes it the
// last section, closest to the user's message.
std::optional<std::string> render_current_user_context(const store::RuntimePromptAssembly& assembly) {
  std::vector<std::string> parts;
  for (const auto& part : assembly.current_user_prefix_parts) {
    const auto content = trimmed(part.content);
    if (content.empty()) continue;
    parts.push_back(fmt::format("<current_user_context kind=\"{}\">\n{}\n</current_user_context>", trimmed(part.kind),
                                content));
  }
  return joined(parts);
}

// Sections are added in a fixed order: notes, documents, folders, artifacts, injected files, extra
// context, user context. Whatever the number of sections, they are joined into a single message,
// because inject_prompt_assembly_context places only the first element.
std::vector<ChatMessage> build_context_catalog_message(const store::RuntimePromptAssembly& assembly,
                                                       const std::optional<std::string>& extra_context,
                                                       const std::optional<std::string>& user_context) {
  std::vector<std::string> sections;
  for (const auto& note : assembly.developer_notes) {
    const auto content = trimmed(note.content);
    if (content.empty()) continue;
    sections.push_back(fmt::format("<runtime_note name=\"{}\">\n{}\n</runtime_note>", trimmed(note.name), content));
  }
  if (!assembly.documents.empty()) {
    auto documents = assembly.documents;
    // Sorted on a copy by name, then id, so that the same set of documents gives the same text
    // whatever order it was stored in.
    std::stable_sort(documents.begin(), documents.end(),
                     [](const auto& a, const auto& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
    std::vector<std::string> references;
    for (const auto& d : documents) {
      // A description that is present wins even when it is empty; the preview and the fixed text
      // stand in only for missing values.
      const std::string description = d.ai_description      ? *d.ai_description
                                      : d.content_preview ? *d.content_preview
                                                          : std::string("No description available");
      references.push_back(fmt::format(
          "<document_reference>\n  <name>{}</name>\n  <id>{}</id>\n  <description>{}</description>\n  "
          "<status>Metadata only - content NOT loaded</status>\n</document_reference>",
          d.name, d.id, description));
    }
    sections.push_back(fmt::format("<document_catalog>\n{}\n<available_documents>\n{}\n</available_documents>\n"
                                   "</document_catalog>",
                                   DOCUMENT_RULES, fmt::join(references, "\n\n")));
  }
  if (!assembly.linked_folders.empty()) {
    auto folders = assembly.linked_folders;
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return std::tie(a.name, a.id) < std::tie(b.name, b.id); });
    std::vector<std::string> lines;
    for (const auto& f : folders) {
      // A writable folder with 12 indexed files gives "- **Notes** (ID: `f1`, local) [writable]
      // [12 indexed]". A count of zero adds no tag, and a description follows on its own indented
      // line.
      lines.push_back(fmt::format("- **{}** (ID: `{}`, {}){}{}{}", f.name, f.id, f.folder_type,
                                  f.allow_write ? " [writable]" : "",
                                  f.indexed_count > 0 ? fmt::format(" [{} indexed]", f.indexed_count) : std::string(),
                                  f.description ? "\n  " + *f.description : std::string()));
    }
    sections.push_back(fmt::format(fmt::runtime(FOLDER_TEMPLATE), fmt::join(lines, "\n")));
  }
  if (!assembly.artifacts.empty()) {
    auto artifacts = assembly.artifacts;
    // Dated artifacts come before undated ones, and the latest date comes first. Equal or missing
    // dates fall back to title, then id. With A undated, B updated at 5 and C at 9, the order is
    // C, B, A, so C is what the template calls the current target.
    std::stable_sort(artifacts.begin(), artifacts.end(), [](const auto& a, const auto& b) {
      if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
      if (a.updated_at && *a.updated_at != *b.updated_at) return *a.updated_at > *b.updated_at;
      return std::tie(a.title, a.id) < std::tie(b.title, b.id);
    });
    std::vector<std::string> lines;
    for (const auto& a : artifacts) {
      lines.push_back(fmt::format("- {} - \"{}\" ({}, hash {})", a.source_path, a.title, a.type, a.content_hash));
    }
    sections.push_back(fmt::format(fmt::runtime(ARTIFACT_TEMPLATE), fmt::join(lines, "\n")));
  }
  if (assembly.injected_files && !trimmed(*assembly.injected_files).empty()) {
    sections.push_back(fmt::format("<injected_files>\n{}\n</injected_files>", trimmed(*assembly.injected_files)));
  }
  // The loop runs over pointers to avoid copying the two optionals; their order here is the order
  // in the message.
  for (const auto* extra : {&extra_context, &user_context}) {
    if (*extra && !trimmed(**extra).empty()) sections.push_back(trimmed(**extra));
  }
  if (sections.empty()) return {};
  return {context_message(*joined(sections))};
}

// Without an assembly the messages stay as they are, and the extra context is left out too.
void inject_prompt_assembly_context(std::vector<ChatMessage>& messages,
                                    const std::optional<store::RuntimePromptAssembly>& assembly,
                                    const std::optional<std::string>& extra_context) {
  if (!assembly) return;
  // Done before the search below, since inserting into the vector invalidates iterators into it.
  if (auto stable = render_stable_context_parts(*assembly)) messages.insert(messages.begin(), context_message(*stable));
  auto catalog = build_context_catalog_message(*assembly, extra_context, render_current_user_context(*assembly));
  if (catalog.empty()) return;
  // Searching from the back finds the latest user message, even when assistant or tool messages of
  // the current run follow it.
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == ChatRole::User; });
  // A history with no user message still gets the catalog, as its last message.
  if (last_user == messages.rend()) {
    messages.push_back(std::move(catalog.front()));
  } else {
    // base() of a reverse iterator points one past the element found, so one step back lands on
    // the user message and the insert goes right before it. With user, assistant, user at 0, 1, 2,
    // base() is 3, the catalog goes in at 2 and the last user message moves to 3.
    messages.insert(std::prev(last_user.base()), std::move(catalog.front()));
  }
}

std::optional<std::string> resolve_static_system_prompt(const std::optional<std::string>& system,
                                                        const std::optional<store::RuntimePromptAssembly>& assembly) {
  // An assembly decides alone: when its text is blank the answer is none, not the snapshot's text.
  // Trimming serves only the blank test, and the text is returned with its own spacing.
  const std::optional<std::string> text = assembly ? std::optional<std::string>(assembly->static_system) : system;
  if (!text || trimmed(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace zarvo::runtime::executor
