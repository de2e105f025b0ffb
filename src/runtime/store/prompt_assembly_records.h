/*
 * Defines plain structs for the prompt assembly and, for each, a Record specialization that pairs
 * JSON keys with members. RuntimePromptAssembly is the root and owns the other records by value in
 * vectors, so reading one yields a self-contained tree. The nested layouts are specialized before
 * the root layout that needs them. A struct and its layout have to change together, as a member
 * without a field entry isn't part of the layout.
 */
#pragma once
// The prompt assembly a run's configuration carries under "promptAssembly":
// static system text, context blocks, notes, prefix parts and catalogues.
// Read only; producers compose it as plain JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace zarvo::runtime::store {

// The kind and content are required, while the key and title may be none, which differs from an
// empty string.
struct RuntimePromptStableContextPart {
  std::string kind;
  std::optional<std::string> semantic_key;
  std::optional<std::string> title;
  std::string content;
};

struct RuntimePromptDeveloperNote {
  std::string name;
  std::string content;
};

struct RuntimePromptPrefixPart {
  std::string kind;
  std::string content;
};

struct RuntimePromptDocument {
  std::string id;
  std::string name;
  std::optional<std::string> ai_description;
  std::optional<std::string> content_preview;
};

// Unlike the texts, the count and the write flag have initializers, so a folder built in code
// starts with nothing indexed and no write access.
struct RuntimePromptLinkedFolder {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string folder_type;
  std::uint64_t indexed_count = 0;
  bool allow_write = false;
};

struct RuntimePromptArtifact {
  std::string id;
  std::string title;
  std::string type;
  std::string source_path;
  std::string content_hash;
  std::optional<std::string> updated_at;
};

// An empty vector stands for an absent list, so readers can loop without a presence test; only
// injected_files tells absent from empty.
struct RuntimePromptAssembly {
  std::string static_system;
  std::vector<RuntimePromptStableContextPart> stable_context_parts;
  std::vector<RuntimePromptDeveloperNote> developer_notes;
  std::vector<RuntimePromptPrefixPart> current_user_prefix_parts;
  std::optional<std::string> injected_files;
  std::vector<RuntimePromptDocument> documents;
  std::vector<RuntimePromptLinkedFolder> linked_folders;
  std::vector<RuntimePromptArtifact> artifacts;
};

}  // namespace zarvo::runtime::store

// Optional fields are `.defaulted()` so that a short positional array fills them
// with their defaults instead of failing.
template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptStableContextPart> {
  using R = zarvo::runtime::store::RuntimePromptStableContextPart;
  // The order of the fields is also their position in a positional array. The required content
  // comes fourth, so an array must have all four elements, and the defaults of the two middle
  // fields help only when input goes by key.
  static constexpr auto layout = record<R>("RuntimePromptStableContextPart", field("kind", &R::kind),
                                         field("semanticKey", &R::semantic_key).defaulted(),
                                         field("title", &R::title).defaulted(), field("content", &R::content));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptDeveloperNote> {
  using R = zarvo::runtime::store::RuntimePromptDeveloperNote;
  static constexpr auto layout =
      record<R>("RuntimePromptDeveloperNote", field("name", &R::name), field("content", &R::content));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptPrefixPart> {
  using R = zarvo::runtime::store::RuntimePromptPrefixPart;
  static constexpr auto layout =
      record<R>("RuntimePromptPrefixPart", field("kind", &R::kind), field("content", &R::content));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptDocument> {
  using R = zarvo::runtime::store::RuntimePromptDocument;
  // Both defaulted fields are last, so a two-element array such as ["d1", "Notes"] is enough and
  // leaves them none.
  static constexpr auto layout = record<R>("RuntimePromptDocument", field("id", &R::id), field("name", &R::name),
                                         field("aiDescription", &R::ai_description).defaulted(),
                                         field("contentPreview", &R::content_preview).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptLinkedFolder> {
  using R = zarvo::runtime::store::RuntimePromptLinkedFolder;
  // The indexed count may be left out and is then 0, but allowWrite isn't defaulted, so the input
  // has to state it. As the sixth field it also makes a positional array carry all six elements.
  static constexpr auto layout = record<R>(
      "RuntimePromptLinkedFolder", field("id", &R::id), field("name", &R::name),
      field("description", &R::description).defaulted(), field("folderType", &R::folder_type),
      field("indexedCount", &R::indexed_count).defaulted(), field("allowWrite", &R::allow_write));
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptArtifact> {
  using R = zarvo::runtime::store::RuntimePromptArtifact;
  // Only the last field may be left out, so five elements are enough for a positional array.
  static constexpr auto layout =
      record<R>("RuntimePromptArtifact", field("id", &R::id), field("title", &R::title), field("type", &R::type),
                field("sourcePath", &R::source_path), field("contentHash", &R::content_hash),
                field("updatedAt", &R::updated_at).defaulted());
};

template <>
struct zarvo::json::Record<zarvo::runtime::store::RuntimePromptAssembly> {
  using R = zarvo::runtime::store::RuntimePromptAssembly;
  // Just staticSystem is required: {"staticSystem": "x"} gives empty lists and no injected files.
  // A new field belongs at the end and defaulted, since one put in between would shift the later
  // positions and a required one would refuse input written without it.
  static constexpr auto layout =
      record<R>("RuntimePromptAssembly", field("staticSystem", &R::static_system),
                field("stableContextParts", &R::stable_context_parts).defaulted(),
                field("developerNotes", &R::developer_notes).defaulted(),
                field("currentUserPrefixParts", &R::current_user_prefix_parts).defaulted(),
                field("injectedFiles", &R::injected_files).defaulted(),
                field("documents", &R::documents).defaulted(),
                field("linkedFolders", &R::linked_folders).defaulted(),
                field("artifacts", &R::artifacts).defaulted());
};
