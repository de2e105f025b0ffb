#pragma once
// `zarvo_documents_read`: whole documents, line ranges or regular-expression
// searches over the documents assigned to the calling assistant, several
// reads in one call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent/zarvo_history/history_tool_result.h"
#include "commands/documents/document_records.h"
#include "json/json.h"

namespace zarvo::framework {
class AppHandle;
class CancellationToken;
}

namespace re2 {
class RE2;
}

namespace zarvo::commands::agent::zarvo_documents {

inline constexpr const char* DOCUMENTS_READ_TOOL = "zarvo_documents_read";

enum class ReadMode { Search, Range, Full };
enum class OutputFormat { Compact, Verbose };

struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct ReadOperation {
  ReadMode mode = ReadMode::Full;
  std::optional<std::string> id;
  std::optional<std::string> name;
  // search
  std::string pattern;
  bool case_sensitive = false;
  std::uint64_t max_matches = 10;
  std::uint64_t context = 5;
  // range
  LineRange lines;
};

struct ReadInput {
  std::vector<ReadOperation> reads;
  // Validated but without effect: every read returns what it found whole.
  std::uint64_t max_chars = 8000;
  OutputFormat format = OutputFormat::Compact;
};

std::expected<ReadInput, std::string> read_read_input(const json::Json& arguments);

// The text of a document's lines: split at "\n", a "\r" before it dropped, a
// final line break opening no further line.
std::vector<std::string_view> split_document_lines(std::string_view text);

// The search's expression, "(?i)" in front unless case matters; a pattern
// the automaton engine refuses is "Invalid regex pattern: {}". The engine
// never backtracks, so matching stays linear in the line's length.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_search_pattern(const std::string& pattern,
                                                                                   bool case_sensitive);

// The search record of one document's text.
json::Json search_document_text(const documents::DocumentRecord& document, std::string_view text,
                                const re2::RE2& expression, const ReadOperation& search);

// Where a document's text comes from: the data folder for uploads.
struct DocumentsCallContext {
  std::expected<std::filesystem::path, std::string> app_data_dir = std::unexpected(std::string("no application"));
  // The call's token: it stops a PDF being read. Null: none.
  const framework::CancellationToken* cancel = nullptr;
};

std::expected<zarvo_history::HistoryToolResult, std::string> run_documents_read_tool(
    const DocumentsCallContext& context, const std::string& assistant_id, const json::Json& arguments);

void install_documents_tools(const framework::AppHandle& app);

}  // namespace zarvo::commands::agent::zarvo_documents
