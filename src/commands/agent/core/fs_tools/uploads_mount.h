#pragma once
// The "uploads/" mount: the documents assigned to the calling assistant as
// flat files, read, listed, found by name and edited as text.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/documents/document_records.h"

namespace zarvo::commands::agent::core::fs_tools {

NativeToolResult read_upload(NativeToolInvocation& call);
NativeToolResult search_uploads(NativeToolInvocation& call);
NativeToolResult write_upload(NativeToolInvocation& call);

struct UploadText {
  std::string text;
  // The bytes were not valid UTF-8 (a linked file read with replacements):
  // such a text is never written back.
  bool lossy = false;
  // For a linked document: the hash of the bytes read, so a write-back
  // refuses a file changed since.
  std::string file_hash;
};
std::expected<UploadText, std::string> load_upload_text(const NativeToolInvocation& call,
                                                        const documents::DocumentRecord& document);

// The documents of the calling assistant, newest first; none when the call
// knows no assistant (never the whole library: another assistant's
// documents are not this one's to list, read or overwrite).
std::expected<std::vector<documents::DocumentRecord>, std::string> assistant_documents(
    const NativeToolInvocation& call);

// The document name of an uploads/ path: what follows the "uploads" segment,
// separators trimmed; empty for any other path.
std::string upload_name_from_path(std::string_view path);

}  // namespace zarvo::commands::agent::core::fs_tools
