/*
 * Answers a tool call that reads an assistant's documents, whole, by line range or by pattern. The
 * handler installed at the end passes the arguments to `run_documents_read_tool`, which parses
 * them into read operations, fetches the list of assigned documents and runs the operations in
 * order. Each operation picks its documents from that list alone, then loads the text, splits it
 * into lines and builds a JSON answer with position and statistics. A failed read becomes an entry
 * among the results and the others go on, whereas bad arguments or a failed listing end the whole
 * call with an error.
 */
#include "commands/agent/zarvo_documents/documents_read_tool.h"

#include <re2/re2.h>

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/agent/core/app_adapters/native_dispatch.h"
#include "commands/documents/document_library.h"
#include "commands/files/external_files.h"
#include "commands/files/text_extract.h"
#include "dev_logger/dev_logger.h"
#include "framework/app_handle.h"
#include "json/errors.h"
#include "json/record.h"
#include "util/bounded_lines.h"

namespace zarvo::commands::agent::zarvo_documents {

// The optional fields keep "not given" apart from a given value; the reader of `ReadOperation`
// puts in the defaults.
struct SearchFields {
  std::string pattern;
  std::optional<bool> case_sensitive;
  std::optional<std::uint64_t> max_matches;
  std::optional<std::uint64_t> context;
};

struct RangeFields {
  LineRange lines;
};

// Read for every mode. Both fields may be absent at this stage; a read with neither is turned down
// in `run_read_request`, as that read's own failure.
struct SelectorFields {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

}  // namespace zarvo::commands::agent::zarvo_documents

namespace zarvo::json {

template <>
struct Record<commands::agent::zarvo_documents::LineRange> {
  using R = commands::agent::zarvo_documents::LineRange;
  static constexpr auto layout = record<R>("LineRange", field("start", &R::start), field("end", &R::end));
};

// These specializations have to stand before the `ReadOperation` reader, whose calls of
// `json::read` use them.
template <>
struct Record<commands::agent::zarvo_documents::SearchFields> {
  using R = commands::agent::zarvo_documents::SearchFields;
  static constexpr auto layout =
      record<R>("Search", field("pattern", &R::pattern), field("caseSensitive", &R::case_sensitive),
                field("maxMatches", &R::max_matches), field("context", &R::context));
};

template <>
struct Record<commands::agent::zarvo_documents::RangeFields> {
  using R = commands::agent::zarvo_documents::RangeFields;
  static constexpr auto layout = record<R>("Range", field("lines", &R::lines));
};

template <>
struct Record<commands::agent::zarvo_documents::SelectorFields> {
  using R = commands::agent::zarvo_documents::SelectorFields;
  static constexpr auto layout = record<R>("DocumentSelector", field("id", &R::id), field("name", &R::name));
};

// The match is exact and case-sensitive, so "Compact" is an unknown variant.
template <>
struct Reader<commands::agent::zarvo_documents::OutputFormat> {
  static Result<commands::agent::zarvo_documents::OutputFormat> read(const Json& v) {
    using commands::agent::zarvo_documents::OutputFormat;
    if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
    const auto& text = v.get_ref<const std::string&>();
    if (text == "compact") return OutputFormat::Compact;
    if (text == "verbose") return OutputFormat::Verbose;
    return std::unexpected(unknown_variant(text, {"compact", "verbose"}));
  }
};

// Reads one flat object in passes: "mode" first, then the fields of that mode, then the selector.
// Each pass is given the whole object, so it also meets the keys meant for the others. Any failed
// pass fails the operation, and with it the parsing of the call's arguments.
template <>
struct Reader<commands::agent::zarvo_documents::ReadOperation> {
  static Result<commands::agent::zarvo_documents::ReadOperation> read(const Json& v) {
    namespace d = commands::agent::zarvo_documents;
    if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum ReadOperation"));
    auto mode = v.find("mode");
    if (mode == v.end()) return std::unexpected(missing_field("mode"));
    if (!mode->is_string()) return std::unexpected(invalid_type(*mode, "variant identifier"));
    const auto& name = mode->get_ref<const std::string&>();
    d::ReadOperation op;
    if (name == "search") {
      auto fields = json::read<d::SearchFields>(v);
      if (!fields) return std::unexpected(fields.error());
      op.mode = d::ReadMode::Search;
      op.pattern = std::move(fields->pattern);
      // A search that gives only a pattern ignores case, stops after 10 matching lines and shows 5
      // lines of context on each side.
      op.case_sensitive = fields->case_sensitive.value_or(false);
      op.max_matches = fields->max_matches.value_or(10);
      op.context = fields->context.value_or(5);
    } else if (name == "range") {
      auto fields = json::read<d::RangeFields>(v);
      if (!fields) return std::unexpected(fields.error());
      op.mode = d::ReadMode::Range;
      op.lines = fields->lines;
    } else if (name == "full") {
      // A full read has no fields of its own; its selector is read below as for the other modes.
      op.mode = d::ReadMode::Full;
    } else {
      return std::unexpected(unknown_variant(name, {"search", "range", "full"}));
    }
    auto selector = json::read<d::SelectorFields>(v);
    if (!selector) return std::unexpected(selector.error());
    op.id = std::move(selector->id);
    op.name = std::move(selector->name);
    return op;
  }
};

template <>
struct Record<commands::agent::zarvo_documents::ReadInput> {
  using R = commands::agent::zarvo_documents::ReadInput;
  static constexpr auto layout = record<R>("ReadInput", field("reads", &R::reads),
                                           field("maxChars", &R::max_chars).defaulted(),
                                           field("format", &R::format).defaulted());
};

}  // namespace zarvo::json

namespace zarvo::commands::agent::zarvo_documents {

namespace {

using json::Json;
using zarvo_history::HistoryToolResult;

// The limit itself is refused: a stored size of 49999 is read, 50000 is not.
constexpr std::int64_t FULL_READ_LIMIT = 50000;
// A "*" read takes the first 20 assigned documents, in the order of the list.
constexpr std::size_t STAR_READ_LIMIT = 20;
constexpr std::uint64_t SCROLL_LINES = 100;
// The most of a document's lines one read returns, as a linked folder's file
// read: a line may be of any length (a linked file, a PDF's text), and all of
// it would go on into the model's request.
constexpr util::BoundedLinesStyle READ_STYLE{.max_bytes = 500000,
                                             .separator = " | ",
                                             .range_hint = " (mode \"range\")",
                                             .long_line_hint = "The rest of line {} shows only in a \"search\" read."};

using Assigned = std::vector<std::pair<std::string, std::string>>;

std::int64_t percent_through(std::uint64_t line, std::size_t total) {
  return static_cast<std::int64_t>(std::round(static_cast<double>(line) / static_cast<double>(total) * 100.0));
}

// `first` and `last` count from 0 and both are included, unlike the line numbers in requests and
// answers, which count from 1.
util::BoundedLines numbered_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last) {
  return util::numbered_lines_within(lines, first, last, READ_STYLE);
}

Json source_json(const documents::DocumentRecord& d, std::size_t size_chars, std::size_t total_lines) {
  return {{"documentId", d.id}, {"documentName", d.name}, {"sizeChars", size_chars}, {"totalLines", total_lines}};
}

// For a selector that does not lead to exactly one assigned document, an ambiguous name included.
// Failures after a document was picked go through `read_failure` instead.
Json not_found(std::string error) { return {{"error", std::move(error)}, {"status", "not_found"}}; }

// A read that failed: its text, where the caller reads the read's outcome.
Json read_failure(std::string error) { return {{"error", std::move(error)}, {"status", "error"}}; }

// The source is tested before the MIME type, so a linked file is read whatever type its record
// states. For the rest the type picks the reader, and a type that fits none is an error. Only the
// PDF extraction is handed the cancellation token.
std::expected<std::string, std::string> load_document_text(const DocumentsCallContext& context,
                                                           const documents::DocumentRecord& d) {
  if (d.source_type == "linked") {
    // A linked folder's file is read where it lies, never inside the data
    // folder (whose settings hold keys), and only when its bytes are text.
    auto read = files::agent_read_external_file(context.app_data_dir, d.path);
    if (!read) return std::unexpected(read.error());
    return std::move(read->content);
  }
  if (d.mime_type.starts_with("application/pdf")) {
    return files::agent_extract_pdf_text(context.app_data_dir, d.path, {.cancel = context.cancel});
  }
  if (d.mime_type.starts_with("text/") || d.mime_type == "application/xml" || d.mime_type == "application/json") {
    return files::agent_get_text_file_content(context.app_data_dir, d.path);
  }
  return std::unexpected("Unsupported MIME type: " + d.mime_type);
}

// The size check uses the record alone, so a document over the limit is turned down before its
// file is opened. When the record has no character count, its size stands in for it. The refusal
// is a normal value with the status "too_large", not an error, and its message still reaches the
// summary text.
std::expected<Json, std::string> read_full(const DocumentsCallContext& context, const documents::DocumentRecord& d) {
  const std::int64_t stored = d.character_count.value_or(d.size);
  if (stored >= FULL_READ_LIMIT) {
    return Json{{"_msg", fmt::format("Document {} is {}K chars (>50K limit).", d.name, stored / 1000)},
                {"error", fmt::format("Document exceeds {} chars. Use pattern or lines.", FULL_READ_LIMIT)},
                {"operation", {{"type", "full"}}},
                {"source", {{"documentId", d.id}, {"documentName", d.name}, {"sizeChars", stored}}},
                {"status", "too_large"}};
  }
  auto text = load_document_text(context, d);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_document_lines(*text);
  // The stored size said the text was small; a linked file may have grown since.
  const auto shown = lines.empty() ? util::BoundedLines{} : numbered_lines(lines, 0, lines.size() - 1);
  const std::string& content = shown.content;
  // `last_shown` counts from 0, so adding 1 gives the last shown line counted from 1. An empty
  // text has no lines and `end` is 0, which still reads as at the end and 100 percent through.
  const std::size_t end = shown.cut ? shown.last_shown + 1 : lines.size();
  return Json{{"_msg", fmt::format("Full: {} ({} lines)\n\nCONTENT:\n{}", d.name, lines.size(), content)},
              {"content", content},
              {"navigation",
               {{"position",
                 {{"atEnd", end == lines.size()},
                  {"atStart", true},
                  {"currentRange", {{"end", end}, {"start", 1}}},
                  {"percentThrough", shown.cut ? percent_through(end, lines.size()) : 100}}}}},
              {"operation", {{"type", "full"}}},
              {"source", source_json(d, text->size(), lines.size())},
              {"stats", {{"charactersReturned", shown.cut ? content.size() : text->size()}, {"truncated", shown.cut}}},
              {"status", "success"}};
}

// The range counts from 1 and includes both ends. It can be checked only after the text is loaded,
// since the number of lines is not known earlier.
std::expected<Json, std::string> read_range(const DocumentsCallContext& context, const documents::DocumentRecord& d,
                                            const LineRange& range) {
  auto text = load_document_text(context, d);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_document_lines(*text);
  const std::uint64_t start = range.start, total = lines.size();
  // A range past the end is refused, not shortened: 90-120 of 100 lines is an error, and an empty
  // text refuses every range. The check also keeps `start - 1` below from wrapping around.
  if (start < 1 || start > range.end || range.end > total)
    return std::unexpected(fmt::format("Invalid range {}-{}", start, range.end));
  const auto shown = numbered_lines(lines, start - 1, range.end - 1);
  const std::string& content = shown.content;
  // A cut range reads as the lines it shows: the next scroll starts after them.
  const std::uint64_t end = shown.last_shown + 1;
  const auto percent = percent_through(end, lines.size());
  Json up = start == 1 ? Json()
                       : Json{{"description", "Previous 100 lines"},
                              {"range", {{"end", start - 1}, {"start", start > SCROLL_LINES ? start - SCROLL_LINES : 1}}}};
  Json down = end == total ? Json()
                           : Json{{"description", "Next 100 lines"},
                                  {"range", {{"end", std::min(end + SCROLL_LINES, total)}, {"start", end + 1}}}};
  // `requestedRange` repeats what was asked for, while `currentRange` and the message give what is
  // shown; the two differ when the output was cut.
  return Json{{"_msg", fmt::format("Lines {}-{} from {} ({}% through)\n\nCONTENT:\n{}", start, end, d.name, percent, content)},
              {"content", content},
              {"navigation",
               {{"position",
                 {{"atEnd", end == total},
                  {"atStart", start == 1},
                  {"currentRange", {{"end", end}, {"start", start}}},
                  {"percentThrough", percent}}},
                {"scroll", {{"down", std::move(down)}, {"up", std::move(up)}}}}},
              {"operation", {{"requestedRange", {{"end", range.end}, {"start", start}}}, {"type", "range"}}},
              {"source", source_json(d, text->size(), lines.size())},
              {"stats", {{"charactersReturned", content.size()}, {"truncated", shown.cut}}},
              {"status", "success"}};
}

// All modes hand failures back as error texts, which `outcome_json` turns into the read's JSON.
std::expected<Json, std::string> read_document_operation(const DocumentsCallContext& context,
                                                         const documents::DocumentRecord& d, const ReadOperation& op) {
  switch (op.mode) {
    case ReadMode::Full: return read_full(context, d);
    case ReadMode::Range: return read_range(context, d, op.lines);
    case ReadMode::Search: {
      // The pattern is judged before any file is opened.
      auto expression = compile_search_pattern(op.pattern, op.case_sensitive);
      if (!expression) return std::unexpected(expression.error());
      auto text = load_document_text(context, d);
      if (!text) return std::unexpected(text.error());
      return search_document_text(d, *text, **expression, op);
    }
  }
  // Reached only if `mode` holds a value outside the three enumerators; the switch returns for
  // each of those.
  return std::unexpected(std::string("unknown read mode"));
}

// Does not check that the document belongs to the assistant. Callers must pass an id taken from,
// or found in, the assigned list, as each branch of `run_read_request` does.
std::expected<Json, std::string> read_by_id(const DocumentsCallContext& context, const std::string& id,
                                            const ReadOperation& op) {
  auto record = documents::find_document_for_tool(id);
  if (!record) return std::unexpected(record.error());
  return read_document_operation(context, *record, op);
}

// Keeps a failure inside its own read, so that one unreadable document does not stop the rest of a
// "*" read or of the call.
Json outcome_json(std::expected<Json, std::string> outcome) {
  return outcome ? std::move(*outcome) : read_failure(std::move(outcome.error()));
}

// The selectors are tried in a fixed order: "*", then id, then name. When both id and name are
// given, the name is ignored, even if the id is not found. The answer is one object, except for
// "*", which gives an array with one entry per document.
Json run_read_request(const DocumentsCallContext& context, const ReadOperation& op, const Assigned& assigned) {
  if (op.id && *op.id == "*") {
    Json list = Json::array();
    for (std::size_t i = 0; i < assigned.size() && i < STAR_READ_LIMIT; ++i) {
      list.push_back(outcome_json(read_by_id(context, assigned[i].first, op)));
    }
    return list;
  }
  if (op.id) {
    // Only the assistant's own documents, whatever the library holds.
    const bool mine = std::any_of(assigned.begin(), assigned.end(), [&](const auto& a) { return a.first == *op.id; });
    if (!mine) return not_found(fmt::format("Document '{}' not found or not assigned.", *op.id));
    return outcome_json(read_by_id(context, *op.id, op));
  }
  if (op.name) {
    // Names need not be unique in the list, so all ids with this name are gathered and the read
    // runs only when there is exactly one. The pointers refer into `assigned`, which outlives
    // them.
    std::vector<const std::string*> ids;
    for (const auto& [id, name] : assigned) {
      if (name == *op.name) ids.push_back(&id);
    }
    if (ids.empty()) return not_found(fmt::format("Document '{}' not found or not assigned.", *op.name));
    if (ids.size() > 1) return not_found(fmt::format("Ambiguous name '{}' matches {} documents.", *op.name, ids.size()));
    return outcome_json(read_by_id(context, *ids.front(), op));
  }
  return read_failure("Either id or name must be provided");
}

// An assistant without documents gets a proper result marked as an error, with a code, not the
// error side of `std::expected`. `text` is a dump of `structured`, so the fields above must be
// filled before it is made.
HistoryToolResult no_documents_result() {
  HistoryToolResult result;
  result.structured.ok = false;
  result.structured.action = DOCUMENTS_READ_TOOL;
  result.structured.error = "No assigned documents";
  result.structured.code = "NO_DOCS";
  result.text = json::dump(zarvo_history::structured_content_json(result.structured));
  result.is_error = true;
  return result;
}

}  // namespace

// The views point into `text` and are valid only as long as it is. A newline ends a line and does
// not open a new one: "a\r\n\nb\n" gives "a", "" and "b", and an empty text gives no lines. The
// bounds checks and percentages of the reads rest on this count.
std::vector<std::string_view> split_document_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

std::expected<ReadInput, std::string> read_read_input(const json::Json& arguments) {
  return json::read<ReadInput>(arguments);
}

// The order matters: the arguments are judged before the library is asked for the list, and an
// empty list ends the call before any read is run. Failures of single reads do not show in the
// returned `expected`; they are found by the status of each entry.
std::expected<HistoryToolResult, std::string> run_documents_read_tool(const DocumentsCallContext& context,
                                                                      const std::string& assistant_id,
                                                                      const json::Json& arguments) {
  auto entry = dev_logger::new_dev_log_entry_owned(dev_logger::DevLogLevel::Info, dev_logger::DevLogCategory::Storage,
                                                   "[Documents] zarvo_documents_read called",
                                                   dev_logger::dev_log_elapsed_ms());
  entry.metadata = Json{{"assistant_uuid", assistant_id}};
  dev_logger::push_dev_log_entry(std::move(entry));
  auto input = read_read_input(arguments);
  if (!input) return std::unexpected("Invalid input parameters: " + input.error());
  auto assigned = documents::list_assistant_documents(assistant_id);
  if (!assigned) return std::unexpected(assigned.error());
  if (assigned->empty()) return no_documents_result();
  Json results = Json::array();
  for (const auto& op : input->reads) results.push_back(run_read_request(context, op, *assigned));
  std::uint64_t characters = 0, successful = 0;
  std::vector<std::string> messages;
  for (const auto& r : results) {
    // Only single answers are summed up; the array of a "*" read adds nothing to the characters,
    // the successes or the messages.
    if (!r.is_object()) continue;
    // Answers without statistics, such as "not_found", "error" and "too_large", leave the sum
    // unchanged.
    if (auto stats = r.find("stats"); stats != r.end() && stats->is_object()) {
      if (auto c = stats->find("charactersReturned"); c != stats->end() && c->is_number_unsigned()) {
        characters += c->get<std::uint64_t>();
      }
    }
    if (auto status = r.find("status"); status != r.end() && *status == "success") ++successful;
    if (auto msg = r.find("_msg"); msg != r.end() && msg->is_string()) messages.push_back(msg->get<std::string>());
  }
  // Taken before `results` is moved into `data`. It counts the read operations, so a "*" read
  // counts once.
  const auto total = results.size();
  Json data{{"results", std::move(results)}, {"summary", {{"totalCharacters", characters}, {"totalDocuments", total}}}};
  auto result = zarvo_history::json_text_tool_result(DOCUMENTS_READ_TOOL, std::move(data));
  // The message is set on the finished result: the reads' own messages in order, then the totals.
  // The number of successful reads appears only here, not in the `summary` data.
  result.structured.msg = fmt::format("{}\nSUMMARY: {} docs, {} successful, {} chars", fmt::join(messages, "; "),
                                      total, successful, characters);
  return result;
}

// The handler keeps a reference to `app`, so `app` must live for as long as the handler can be
// called.
void install_documents_tools(const framework::AppHandle& app) {
  core::set_native_tool_handler(DOCUMENTS_READ_TOOL, [&app](core::NativeToolInvocation& call) -> core::NativeToolResult {
    // Made anew for each call, so a read sees the cancellation token of its own invocation.
    DocumentsCallContext context{app.app_data_dir(), call.token};
    auto outcome = run_documents_read_tool(context, call.assistant_id.value_or(""), call.arguments);
    if (!outcome) return core::tool_error_result(call.call_id, call.tool_name, outcome.error());
    // An unset flag counts as no error. A result without documents sets it and still delivers its
    // structured content, while an `outcome` without a value has already left through
    // `tool_error_result`.
    const bool is_error = outcome->is_error.value_or(false);
    return {call.call_id, call.tool_name, zarvo_history::history_tool_result_json(*outcome), is_error};
  });
}

}  // namespace zarvo::commands::agent::zarvo_documents
