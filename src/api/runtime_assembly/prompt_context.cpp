/*
 * Gathers what an assistant's prompt draws on: documents, linked folders and artifacts from the
 * application database, and the artifact network policy from the native tool settings. The three
 * list functions share each_row, which opens a connection, steps through the query and turns
 * failures into text. Each passes a callback that reads the columns with take and appends a row.
 * Documents and folders are matched to the assistant here, by their JSON assignment list, while
 * artifacts are matched in SQL. The first failure ends a listing, and the rows read until then are
 * not returned.
 */
#include "api/runtime_assembly/prompt_context.h"

#include <algorithm>

#include "database/app_database.h"

namespace zarvo::api {

namespace {

// Expects a JSON array of assistant ids. Text that does not parse, another kind of value, or an
// array with even one element that is not a string counts as assigned to nobody: ["a", 1] does not
// match "a".
bool assigned_to(const std::string& list, const std::string& assistant_id) {
  auto value = json::parse(list);
  if (!value || !value->is_array()) return false;
  for (const auto& e : *value) {
    if (!e.is_string()) return false;
  }
  return std::any_of(value->begin(), value->end(), [&](const json::Json& e) { return e == assistant_id; });
}

// Prefixes for error texts: `prepare` for preparing the statement, `query` for binding its
// parameter, `row` for stepping and for reading columns. A failure to open the database is passed
// on without a prefix.
struct QueryTexts {
  std::string_view prepare;
  std::string_view query;
  std::string_view row;
};

// Runs `sql` and hands each row to `read`, which answers with a row error or
// nothing; every failure carries the query's own wording.
template <class Read>
std::expected<void, std::string> each_row(std::string_view sql, const QueryTexts& texts,
                                          const std::optional<std::string>& bind, Read read) {
  auto connection = database::open_app_db_connection();
  if (!connection) return std::unexpected(connection.error().text());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(fmt::format("{}: {}", texts.prepare, statement.error().text()));
  if (bind) {
    // Only parameter 1 is ever bound, so a query that needs the value twice has to repeat ?1.
    if (auto bound = statement->bind(1, *bind); !bound) {
      return std::unexpected(fmt::format("{}: {}", texts.query, bound.error().text()));
    }
  }
  while (true) {
    auto step = statement->step();
    if (!step) return std::unexpected(fmt::format("{}: {}", texts.row, step.error().text()));
    if (*step == database::StepResult::Done) return {};
    if (auto error = read(*statement)) return std::unexpected(fmt::format("{}: {}", texts.row, error->text()));
  }
}

// Reads one column unless an earlier read of the row has failed. The calls for a row share
// `error`, so the first failure is kept, later calls do nothing, and the caller checks once at the
// end. The type of `out` decides how the column is read.
template <class T>
bool take(const database::Statement& s, int index, T& out, std::optional<database::DbError>& error) {
  if (error) return false;
  auto value = s.get<T>(index);
  if (!value) {
    error = value.error();
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace

std::expected<std::vector<PromptDocumentRow>, std::string> list_prompt_documents(const std::string& assistant_id) {
  std::vector<PromptDocumentRow> rows;
  // COALESCE makes a document whose availability is NULL count as available.
  auto done = each_row(
      "SELECT id, name, ai_description, content_preview, assigned_to FROM documents WHERE COALESCE(is_available, 1) = 1",
      {"failed to prepare API document query", "failed to query API documents", "failed to read API document row"},
      std::nullopt, [&](const database::Statement& s) -> std::optional<database::DbError> {
        std::optional<database::DbError> error;
        std::string assigned;
        PromptDocumentRow row;
        take(s, 4, assigned, error);
        take(s, 0, row.id, error);
        take(s, 1, row.name, error);
        take(s, 2, row.ai_description, error);
        take(s, 3, row.content_preview, error);
        if (error) return error;
        if (assigned_to(assigned, assistant_id)) rows.push_back(std::move(row));
        return std::nullopt;
      });
  if (!done) return std::unexpected(done.error());
  return rows;
}

std::expected<std::vector<PromptLinkedFolderRow>, std::string> list_prompt_linked_folders(
    const std::string& assistant_id) {
  std::vector<PromptLinkedFolderRow> rows;
  auto done = each_row(
      "SELECT id, name, description, folder_type, indexed_count, allow_write, assigned_to FROM linked_folders",
      {"failed to prepare API linked folder query", "failed to query API linked folders",
       "failed to read API linked folder row"},
      std::nullopt, [&](const database::Statement& s) -> std::optional<database::DbError> {
        std::optional<database::DbError> error;
        std::string assigned;
        std::int64_t indexed = 0;
        std::int64_t allow = 0;
        PromptLinkedFolderRow row;
        take(s, 6, assigned, error);
        take(s, 4, indexed, error);
        take(s, 5, allow, error);
        take(s, 0, row.id, error);
        take(s, 1, row.name, error);
        take(s, 2, row.description, error);
        take(s, 3, row.folder_type, error);
        if (error) return error;
        // Read as signed and clamped, because casting -1 directly would give 18446744073709551615.
        row.indexed_count = indexed < 0 ? 0 : static_cast<std::uint64_t>(indexed);
        row.allow_write = allow != 0;
        if (assigned_to(assigned, assistant_id)) rows.push_back(std::move(row));
        return std::nullopt;
      });
  if (!done) return std::unexpected(done.error());
  return rows;
}

std::expected<std::vector<PromptArtifactRow>, std::string> list_assistant_artifacts(const std::string& assistant_id) {
  std::vector<PromptArtifactRow> rows;
  // An artifact's own assistant id decides; only when it is NULL does the assistant of its
  // conversation count. The LEFT JOIN keeps artifacts that have no conversation but do carry an
  // assistant id. Deleted ones are left out, and the latest update comes first.
  auto done = each_row(
      "SELECT a.id, a.title, a.type, a.source_path, a.content_hash, a.updated_at FROM artifacts a LEFT JOIN "
      "conversations c ON c.uuid = a.thread_id WHERE a.deleted_at IS NULL AND (a.assistant_id = ?1 OR "
      "(a.assistant_id IS NULL AND c.assistant_uuid = ?1)) ORDER BY a.updated_at DESC",
      {"failed to prepare API artifacts query", "failed to query API artifacts", "failed to read API artifact row"},
      assistant_id, [&](const database::Statement& s) -> std::optional<database::DbError> {
        std::optional<database::DbError> error;
        PromptArtifactRow row;
        take(s, 0, row.id, error);
        take(s, 1, row.title, error);
        take(s, 2, row.type, error);
        take(s, 3, row.source_path, error);
        take(s, 4, row.content_hash, error);
        // A plain string local makes take read the column as text whatever the type of the field
        // it is moved into.
        std::string updated;
        take(s, 5, updated, error);
        row.updated_at = std::move(updated);
        if (error) return error;
        rows.push_back(std::move(row));
        return std::nullopt;
      });
  if (!done) return std::unexpected(done.error());
  return rows;
}

ArtifactNetworkPolicy artifact_tool_network_policy(const std::map<std::string, json::Json>& native_tools_settings) {
  ArtifactNetworkPolicy policy;
  auto it = native_tools_settings.find("zarvo_artifact_create");
  if (it == native_tools_settings.end() || !it->second.is_object()) return policy;
  const auto& settings = it->second;
  // The first key that holds a string decides, even if its value is not a known mode:
  // "network_mode": "x" beside "mode": "open" leaves the default in place. A key with another kind
  // of value is passed over.
  for (auto key : {"network_mode", "networkMode", "mode"}) {
    if (auto m = settings.find(key); m != settings.end() && m->is_string()) {
      const auto& mode = m->get_ref<const std::string&>();
      if (mode == "off" || mode == "open" || mode == "allowlist") policy.mode = mode;
      break;
    }
  }
  // Likewise the first key that holds an array wins, even an empty one. Elements that are not
  // strings are skipped and repeats dropped in order, so ["a", 1, "b", "a"] gives a, b. Hosts are
  // collected whatever the mode is.
  for (auto key : {"allowed_hosts", "allowedHosts"}) {
    if (auto h = settings.find(key); h != settings.end() && h->is_array()) {
      for (const auto& host : *h) {
        if (!host.is_string()) continue;
        auto text = host.get<std::string>();
        if (std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), text) == policy.allowed_hosts.end()) {
          policy.allowed_hosts.push_back(std::move(text));
        }
      }
      break;
    }
  }
  return policy;
}

}  // namespace zarvo::api
