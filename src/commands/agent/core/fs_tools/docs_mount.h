#pragma once
// The "docs/" mount: the linked folder named docs, the assistant's uploads
// and its saved artifacts side by side, listed, found by name and searched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/artifacts/artifact_records.h"
#include "commands/documents/document_records.h"
#include "commands/linked_folders/folder_records.h"

namespace zarvo::commands::agent::core::fs_tools {

struct LinkedDocsListing {
  linked_folders::LinkedFolderRecord folder;
  std::string relative_path;  // below the folder's root; empty for all of it
  // The listing, for the list only (every row up to maxFiles): find and
  // content search go through every row of the folder themselves.
  std::vector<linked_folders::LinkedFolderFileRecord> files;
  std::uint64_t total_files = 0;  // rows under relative_path, listed or not
};

struct DocsMountSources {
  std::optional<LinkedDocsListing> linked_docs;
  std::vector<documents::DocumentRecord> documents;
  std::vector<artifacts::ArtifactRecord> artifacts;
};

// zarvo_fs_search on docs/ itself, or on docs/uploads/ and docs/artifacts/.
NativeToolResult search_docs_mount(NativeToolInvocation& call);

NativeToolResult list_docs_mount(const NativeToolInvocation& call, const DocsMountSources& sources);
NativeToolResult find_assistant_files(const NativeToolInvocation& call, std::string_view find,
                                      const DocsMountSources& sources);
NativeToolResult search_docs_content(NativeToolInvocation& call, const std::string& query,
                                     const DocsMountSources& sources);

// The matching lines of `text` ({line, text}), at most `limit`; none: absent.
std::optional<json::Json> search_text_lines(std::string_view text, std::string_view query, bool case_insensitive,
                                            std::uint64_t limit);

// Canonical decomposition, combining marks dropped, full lower-casing: names
// match without regard to case or accents.
std::string fold_for_search(std::string_view text);

}  // namespace zarvo::commands::agent::core::fs_tools
