/*
 * Serves the agent's read, search and write calls on the documents visible to the calling
 * assistant. Each call loads that document list and takes a name out of the path; reads and writes
 * then pick one record by name and get its text through load_upload_text. A read reports a hash of
 * the whole text, which a later write can send back to prove that it edits the same version. A
 * write holds a per-document mutex while it loads, compares, edits in memory, stores the file and
 * finally updates the database row. The table of those mutexes is the state shared between calls.
 */
#include "commands/agent/core/fs_tools/uploads_mount.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/agent/core/fs_tools/fs_results.h"
#include "commands/agent/core/fs_tools/text_edits.h"
#include "commands/artifacts/artifact_workspace.h"
#include "commands/documents/document_library.h"
#include "commands/files/attachments.h"
#include "commands/files/external_files.h"
#include "commands/files/text_extract.h"
#include "commands/linked_folders/folder_records.h"
#include "commands/linked_folders/mount_paths.h"
#include "database/app_database.h"
#include "util/bounded_lines.h"
#include "util/unified_diff.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

namespace zarvo::commands::agent::core::fs_tools {

namespace {

using documents::DocumentRecord;

// The most one read shows, as a linked folder's file read: a line may be of any
// length, and all of it would go on into the model's request.
constexpr util::BoundedLinesStyle READ_STYLE{.max_bytes = 500000,
                                             .separator = "|",
                                             .range_hint = " (the lines argument)",
                                             .long_line_hint = "The rest of line {} is not shown by this tool."};

constexpr std::string_view NONE_ASSIGNED_TEXT =
    "No documents assigned to this assistant. Upload documents and assign them first.";

// A substring test on the mime type, so "application/x-pdf" counts too. It decides both that text
// is extracted rather than read and that a document is read-only.
bool is_pdf(const DocumentRecord& d) { return d.mime_type.find("pdf") != std::string::npos; }
bool is_linked(const DocumentRecord& d) { return d.source_type == "linked"; }

std::string extension_of_name(const std::string& name) {
  auto dot = name.rfind('.');
  // A name without a dot is returned whole: "a.tar.gz" gives "gz", "README" gives "README".
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Names are compared in lower case, so "Notes.TXT" finds "notes.txt". If two documents share a
// name, the first in the list wins. The pointer refers into docs and must not outlive it.
const DocumentRecord* lookup(const std::vector<DocumentRecord>& docs, const std::string& name) {
  const std::string wanted = util::to_lower_unicode(name);
  for (const auto& d : docs) {
    if (util::to_lower_unicode(d.name) == wanted) return &d;
  }
  return nullptr;
}

std::string names_of(const std::vector<DocumentRecord>& docs) {
  std::string out;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ", ";
    out += docs[i].name;
  }
  return out;
}

// One writer per document at a time: a second edit waits for the first to
// store its text and row, then reads the text that edit left.
std::shared_ptr<std::mutex> document_write_lock(const std::string& id) {
  // The table holds weak pointers, so a document's mutex lives only as long as some caller keeps
  // the returned pointer. table_mutex guards the table alone and is released on return, so waiting
  // for one document does not hold up edits of others.
  static std::mutex table_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  // Indexing adds an empty entry for an unknown id; its lock() yields null, just as for an expired
  // entry, and both cases go on to make a new mutex.
  if (auto held = table[id].lock()) return held;
  auto made = std::make_shared<std::mutex>();
  table[id] = made;
  // Drops entries whose writers are done, which keeps the table from growing with every document
  // ever edited. The new entry survives because made still owns its mutex.
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  return made;
}

// The row follows the file: size, character count, hash and time.
std::expected<void, std::string> refresh_document_row(const DocumentRecord& document, std::string_view text) {
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected(db.error().text());
  // The first argument fills ?1, the id in the WHERE clause. Size counts bytes and character_count
  // counts characters, so "é" in UTF-8 adds two to the one and one to the other.
  auto updated = db->execute(
      "UPDATE documents SET size = ?2, character_count = ?3, content_hash = ?4, updated_at = ?5 WHERE id = ?1",
      document.id, static_cast<std::int64_t>(text.size()), static_cast<std::int64_t>(util::utf8_char_count(text)),
      files::file_content_hash(text), util::now_rfc3339());
  if (!updated) return std::unexpected(updated.error().text());
  return {};
}

}  // namespace

std::expected<std::vector<DocumentRecord>, std::string> assistant_documents(const NativeToolInvocation& call) {
  auto assistant = resolve_call_assistant(call.context);
  // A call without an assistant yields an empty list, not an error. Reads and searches then answer
  // that no documents are assigned.
  if (!assistant) return std::vector<DocumentRecord>{};
  auto db = database::open_app_db_connection();
  if (!db) return std::unexpected("Failed to get documents: " + db.error().text());
  auto docs = documents::get_visible_documents(*db, *assistant);
  if (!docs) return std::unexpected("Failed to get documents: " + docs.error());
  return std::move(*docs);
}

// Gives the part after the leading "uploads" segment, or an empty string if the path is the root
// or lies elsewhere. "/Uploads/a/b.txt/" gives "a/b.txt"; "uploads/" gives "".
std::string upload_name_from_path(std::string_view path) {
  auto trim = [](std::string_view t) {
    auto from = t.find_first_not_of("/\\");
    if (from == std::string_view::npos) return std::string_view{};
    return t.substr(from, t.find_last_not_of("/\\") - from + 1);
  };
  std::string_view p = trim(path);
  // The min covers a path without a separator: find_first_of then returns npos, and the whole path
  // becomes the segment.
  std::string_view segment = p.substr(0, std::min(p.find_first_of("/\\"), p.size()));
  // After trimming, a segment as long as the path means that nothing follows "uploads". This test
  // also keeps the substr below from starting past the end.
  if (!util::equals_ignore_ascii_case(segment, "uploads") || segment.size() == p.size()) return {};
  return std::string(trim(p.substr(segment.size() + 1)));
}

std::expected<UploadText, std::string> load_upload_text(const NativeToolInvocation& call,
                                                        const DocumentRecord& document) {
  auto app_data = call_app_data(call);
  // Tested before the PDF case, so the source type has priority over the mime type. This is the
  // only branch that fills in the lossy flag and the file hash; the other two leave them false and
  // empty.
  if (is_linked(document)) {
    auto read = files::agent_read_external_file(app_data, document.path);
    if (!read) return std::unexpected("Failed to read linked document: " + read.error());
    return UploadText{std::move(read->content), read->is_lossy, read->content_hash.value_or("")};
  }
  if (is_pdf(document)) {
    // The call's token is passed along so that the extraction can be cancelled with the call.
    auto text = files::agent_extract_pdf_text(app_data, document.path, {.cancel = call.token});
    if (!text) return std::unexpected("Failed to extract PDF text: " + text.error());
    return UploadText{std::move(*text), false, {}};
  }
  auto text = files::agent_get_text_file_content(app_data, document.path);
  if (!text) return std::unexpected("Failed to read text file: " + text.error());
  return UploadText{std::move(*text), false, {}};
}

NativeToolResult read_upload(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or("uploads/");
  auto find = string_arg(args, "find");
  auto lines = string_arg(args, "lines");
  auto docs = assistant_documents(call);
  if (!docs) return tool_error(call, docs.error());
  // An empty list is answered before the path is examined, so the missing assignment is reported
  // first.
  if (docs->empty()) return tool_error(call, std::string(NONE_ASSIGNED_TEXT));
  const std::string name = upload_name_from_path(path);
  if (name.empty()) {
    return refusal(call, "Uploads read requires a filename path.",
                   "Use zarvo_fs_search(path=\"uploads/\", mode=\"list\") to list uploads.");
  }
  if (find) {
    return refusal(call, "zarvo_fs_read does not support name search for uploads.",
                   "Use zarvo_fs_search(path=\"uploads/\", mode=\"find\", find=\"...\").");
  }
  const DocumentRecord* document = lookup(*docs, name);
  if (!document) {
    return tool_error(call, fmt::format("Document '{}' not found in uploads. Available: {}", name, names_of(*docs)));
  }
  auto loaded = load_upload_text(call, *document);
  if (!loaded) return tool_error(call, "Failed to read document: " + loaded.error());
  const std::string& text = loaded->text;
  const auto all = linked_folders::split_text_lines(text);
  const std::uint64_t n = all.size();
  std::uint64_t s = 1;
  std::uint64_t e = n;
  if (lines) {
    std::string_view range = *lines;
    auto dash = range.find('-');
    s = linked_folders::parse_line_number(range.substr(0, dash)).value_or(1);
    // A single number selects one line. In a range only the part up to a second dash is used:
    // "10-15-20" reads as 10 to 15. An end that does not parse falls back to the start.
    if (dash == std::string_view::npos) {
      e = s;
    } else {
      auto rest = range.substr(dash + 1);
      e = linked_folders::parse_line_number(rest.substr(0, rest.find('-'))).value_or(s);
    }
    if (s == 0) s = 1;
    if (s > n) s = n;
    if (e < s) e = s;
    if (e > n) e = n;
    // An empty document has no line to select: answered as a whole read.
    if (n == 0) s = 1, e = 0;
  }
  // The shown lines as they are, beside the numbered ones: the same bound cuts both.
  const auto shown = n == 0 ? util::BoundedLines{} : util::numbered_lines_within(all, s - 1, e - 1, READ_STYLE);
  // The bounded helper counts lines from 0 while s and e count from 1. If the last line shown has
  // index 41, e becomes 42, so the reported range covers only what was really returned.
  if (shown.cut) e = shown.last_shown + 1;
  std::string selected;
  for (std::uint64_t i = s; i <= e && i <= n; ++i) {
    if (i > s) selected += '\n';
    // Only the last line is shortened, to the number of bytes the helper showed of it. That keeps
    // the raw selection and the numbered text ending at the same place.
    selected.append(i == e ? all[i - 1].substr(0, shown.last_bytes) : all[i - 1]);
  }
  // Built from the stored name, so the answer carries the document's own spelling even if the
  // caller used other capitals.
  const std::string p = "uploads/" + document->name;
  // Taken over the full text even when only some lines are shown. write_upload computes the same
  // hash before an edit, so the value stays usable after a partial read.
  const std::string hash = artifacts::artifact_content_hash(text);
  json::Json metadata{{"path", p},      {"totalLines", n},     {"startLine", s},
                      {"endLine", e},   {"contentHash", hash}, {"truncated", shown.cut}};
  // A whole read's raw text is the file itself, unless the bound cut it.
  json::Json raw = lines || shown.cut ? json::Json(selected) : json::Json(text);
  // selected is moved here, which is why raw had to be built from it beforehand.
  json::Json data{{"path", p}, {"content", std::move(selected)}, {"rawContent", std::move(raw)}, {"metadata", metadata}};
  std::string body = fmt::format("File: uploads/{} (lines {}-{} of {})\n{}", document->name, s, e, n, shown.content);
  return success(call, json::Json{{"content", text_content(std::move(body))},
                                  {"structuredContent", {{"ok", true}, {"data", std::move(data)}}},
                                  {"path", p},
                                  {"totalLines", n},
                                  {"displayedLines", {{"start", s}, {"end", e}}},
                                  {"contentHash", hash},
                                  {"mimeType", document->mime_type}});
}

NativeToolResult search_uploads(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or("uploads/");
  const std::string mode = util::to_lower_unicode(string_arg(args, "mode").value_or(""));
  auto find = string_arg(args, "find");
  // The mode has no default, and this is checked before the database is opened for the document
  // list.
  if (mode.empty()) return tool_error(call, "mode is required (list | find | content)");
  auto docs = assistant_documents(call);
  if (!docs) return tool_error(call, docs.error());
  if (docs->empty()) return tool_error(call, std::string(NONE_ASSIGNED_TEXT));
  const std::string name = upload_name_from_path(path);
  if (mode == "list") {
    // Listing works on the root alone, so a path that names a document is refused instead of being
    // ignored.
    if (!name.empty()) return tool_error(call, "List mode requires uploads root path.");
    std::vector<std::string> lines;
    json::Json entries = json::Json::array();
    for (const auto& d : *docs) {
      lines.push_back("- " + d.name + (is_pdf(d) ? " [read-only]" : ""));
      // writable follows the same PDF test that write_upload applies, so the list does not offer
      // an edit that would be refused for that reason.
      entries.push_back({{"name", d.name}, {"extension", extension_of_name(d.name)}, {"mimeType", d.mime_type},
                         {"writable", !is_pdf(d)}});
    }
    return success(call, json::Json{{"content", text_content("Directory: uploads/\n\n" + join_lines(lines))},
                                    {"entries", std::move(entries)},
                                    {"totalCount", docs->size()}});
  }
  if (mode == "find") {
    if (!find) return tool_error(call, "mode=\"find\" requires find parameter");
    const std::string needle = util::to_lower_unicode(*find);
    std::vector<std::string> lines;
    json::Json files = json::Json::array();
    for (const auto& d : *docs) {
      // A substring match without regard to case: "rep" finds "Q3 Report.docx". The path argument
      // does not narrow this search.
      if (util::to_lower_unicode(d.name).find(needle) == std::string::npos) continue;
      lines.push_back("- " + d.name);
      files.push_back({{"name", d.name}, {"path", d.name}, {"extension", extension_of_name(d.name)}});
    }
    if (files.empty()) {
      return tool_error(call,
                        fmt::format("No document found matching '{}' in uploads. Available: {}", *find, names_of(*docs)));
    }
    // Counted before files is moved into the result, because the total is written after that move.
    const auto count = files.size();
    return success(call, json::Json{{"content", text_content(fmt::format("Found {} files matching '{}' in 'uploads/':\n{}",
                                                                         count, *find, join_lines(lines)))},
                                    {"files", std::move(files)},
                                    {"totalCount", count}});
  }
  if (mode == "content") return tool_error(call, "Content search is not supported for uploads.");
  return tool_error(call, "Unknown mode. Use list, find, or content.");
}

NativeToolResult write_upload(NativeToolInvocation& call) {
  const auto& args = call.arguments;
  const std::string path = string_arg(args, "path").value_or("uploads/");
  // An absent operation means update. Only create and delete are turned away by name below; other
  // values go on as an edit of the existing text.
  const std::string operation = string_arg(args, "operation").value_or("update");
  const bool dry_run = bool_arg(args, "dryRun").value_or(false);
  const std::string name = upload_name_from_path(path);
  if (name.empty()) return tool_error(call, "Cannot write to uploads/ directory itself. Specify a file path.");
  auto docs = assistant_documents(call);
  if (!docs) return tool_error(call, docs.error());
  const DocumentRecord* document = lookup(*docs, name);
  if (!document) {
    return tool_error(call, fmt::format("Document '{}' not found in uploads. Available: {}", name, names_of(*docs)));
  }
  // The text of a PDF is an extraction, so writing it back would replace the PDF with plain text.
  // Refused before the lock is taken or anything is read.
  if (is_pdf(*document)) return tool_error(call, "Cannot write to PDF documents. PDFs are read-only.");
  if (operation == "create") {
    return tool_error(call, "zarvo_fs_write cannot create a document inside uploads. Upload or link the document first.");
  }
  if (operation == "delete") {
    return tool_error(call,
                      "Delete operation for uploaded documents is not yet implemented. Use the UI to delete documents.");
  }
  // Held from the read to the row update, so two edits of one document never
  // compute from the same text and lose one of them.
  auto lock_owner = document_write_lock(document->id);
  // Declared after lock_owner so that it is destroyed first: the mutex is unlocked while the
  // shared pointer still keeps it alive.
  std::unique_lock lock(*lock_owner);
  auto loaded = load_upload_text(call, *document);
  if (!loaded) return tool_error(call, "Failed to read original content: " + loaded.error());
  const std::string& current = loaded->text;
  const std::string base_hash = artifacts::artifact_content_hash(current);
  std::optional<std::string> expected = string_arg(args, "expectedHash");
  // An empty expectedHash counts as absent, and checksum is the fallback name. If neither holds a
  // value, the edit applies to whatever text is stored now.
  if (!expected || expected->empty()) expected = string_arg(args, "checksum");
  // Compared inside the lock with the text just loaded, so no other edit through this function can
  // slip in between the comparison and the write.
  if (expected && !expected->empty() && *expected != base_hash) {
    return tool_error(call, "The uploaded document changed after it was read. Re-read it and retry the edit.");
  }
  // A text read with replacement characters is not the file: writing it back
  // would destroy every byte that was not UTF-8 (a .docx, say).
  if (loaded->lossy) {
    return tool_error(call,
                      "Cannot edit this document: its file is not UTF-8 text, and writing the decoded text back would "
                      "destroy it.");
  }
  // Works on the loaded text in memory. A refused edit, such as a pattern that is not found,
  // returns before the file or the row has been touched.
  auto edited = apply_text_edit_action(current, args, operation);
  if (!edited) return tool_error(call, edited.error());
  const std::string diff = util::render_unified_diff(current, *edited, document->name);
  const std::string new_hash = artifacts::artifact_content_hash(*edited);
  const std::string shown = "uploads/" + document->name;
  // Carries both the old and the new text in full beside the diff. "applied" is the only field
  // that differs between a dry run and a real write.
  json::Json metadata{{"path", shown},  {"contentHash", new_hash},   {"applied", !dry_run},
                      {"diff", diff},   {"baseContent", current},    {"proposedContent", *edited}};
  // A dry run leaves here after all the checks and the edit itself, so it reports the same
  // refusals as a real write up to this point but stores nothing.
  if (dry_run) {
    return success(call, json::Json{{"content", text_content("DRY RUN preview for: " + shown + "\n\n" + diff)},
                                    {"metadata", std::move(metadata)}});
  }
  auto app_data = call_app_data(call);
  if (is_linked(*document)) {
    // The hash comes from the same load as the text that was edited, which ties the write to the
    // version of the linked file it was computed from.
    auto written = files::agent_write_external_file(app_data, document->path, *edited, loaded->file_hash);
    if (!written) return tool_error(call, "Failed to write document: " + written.error());
  } else {
    // Must pass before the save: a failure returns while the file and its row are still as they
    // were.
    if (auto ok = files::agent_app_file_check(app_data, document->path); !ok) {
      return tool_error(call, "Failed to write document: " + ok.error());
    }
    auto written = files::save_text_file_content(app_data, document->path, *edited);
    if (!written) return tool_error(call, "Failed to write document: " + written.error());
  }
  // The row is updated last, so it never describes a text that was not stored. If this step fails,
  // the new text is already in the file, and the message says so to keep the caller from taking
  // the edit as not done.
  if (auto refreshed = refresh_document_row(*document, *edited); !refreshed) {
    return tool_error(call, "Document written, but its record could not be updated: " + refreshed.error());
  }
  return success(call, json::Json{{"content", text_content("Written: " + shown)}, {"metadata", std::move(metadata)}});
}

}  // namespace zarvo::commands::agent::core::fs_tools
