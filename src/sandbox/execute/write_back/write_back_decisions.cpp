/*
 * Carries the user's decisions on proposed file changes into the linked folders and back into the
 * audit record. Applying and rejecting follow one path: take the execution's lock, read its
 * record, change the requests in memory, write the whole record and return summaries. Reviewed
 * texts go in before the first file operation, so a bad review ends the call with the folders
 * untouched. The outcome of a single request is kept in its status and reason, while a returned
 * error concerns the record or the review. Showing a request's texts only reads, and takes no
 * lock.
 */
#include "sandbox/execute/write_back/write_back_decisions.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "commands/linked_folders/file_read.h"
#include "commands/linked_folders/file_write.h"
#include "sandbox/execute/audit/audit_store.h"
#include "util/text.h"
#include "util/unified_diff.h"

namespace zarvo::sandbox {

namespace lf = commands::linked_folders;

namespace {

// One lock per execution id, alive while some call holds it.
std::shared_ptr<std::mutex> execution_lock(const std::string& execution_id) {
  // Guards the table alone and is released on return, so waiting for one execution's mutex does
  // not hold up calls for other executions.
  static std::mutex table_mutex;
  // Weak pointers leave ownership with the callers: when the last returned pointer goes, the entry
  // expires and a later call sweeps it out, so the table does not keep a mutex for each id it has
  // seen.
  static std::map<std::string, std::weak_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  for (auto it = table.begin(); it != table.end();) {  // drop locks nobody holds
    it = it->second.expired() ? table.erase(it) : std::next(it);
  }
  auto& slot = table[execution_id];
  // Callers drop their pointers without holding the table mutex, so a mutex can still expire after
  // the sweep; the null check covers that case as well as a new slot.
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// A request that is no longer pending is passed over even when its id is named, so repeating a
// call does not carry it out again.
bool selected(const std::unordered_set<std::string>& ids, const PersistedSandboxWriteBackRequest& request) {
  return request.status == SandboxWriteBackStatus::Pending && (ids.empty() || ids.contains(request.id));
}

void fail(PersistedSandboxWriteBackRequest& request, std::string reason) {
  request.status = SandboxWriteBackStatus::Failed;
  request.reason = std::move(reason);
}

// Leaves the request either Applied or Failed. Errors are stored in the request instead of being
// returned, so the caller's loop goes on to the next one.
void carry_out(PersistedSandboxWriteBackRequest& request) {
  if (request.operation == SandboxWriteBackOperation::Delete) {
    // A deletion needs a hash to compare the file with; a missing one and one made of white space
    // are both refused before the folder is touched.
    const bool blank = !request.original_hash || util::trim_unicode(*request.original_hash).empty();
    if (blank) return fail(request, "expectedHash is required for file deletion. Re-read the file and retry.");
    auto deleted = lf::linked_folder_delete_file(request.folder_id, request.relative_path, request.original_hash, false);
    if (!deleted) return fail(request, deleted.error());
    // A call can succeed and still report that nothing was applied, so the flag is checked as well
    // before the status becomes Applied.
    if (!deleted->applied) return fail(request, "Delete did not apply.");
    request.status = SandboxWriteBackStatus::Applied;
    return;
  }
  if (!request.proposed_text) return fail(request, "Missing staged text content for write-back.");
  lf::WriteRequest write;
  write.relative_path = request.relative_path;
  write.content = *request.proposed_text;
  // A create expects no file; an update the very bytes the sandbox started
  // from, so a change the user made meanwhile is never overwritten.
  write.expected_hash = request.operation == SandboxWriteBackOperation::Create
                            ? std::optional<std::string>("absent")
                            : request.original_hash.value_or(std::string());
  write.dry_run = false;
  write.create_dirs = true;
  auto written = lf::linked_folder_write_file(request.folder_id, write);
  if (!written) return fail(request, written.error());
  if (!written->applied) return fail(request, "Write-back did not apply.");
  request.status = SandboxWriteBackStatus::Applied;
}

std::vector<SandboxWriteBackRequestSummary> summaries(const std::vector<PersistedSandboxWriteBackRequest>& requests) {
  std::vector<SandboxWriteBackRequestSummary> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back(summarize_write_back_request(r));
  return out;
}

}  // namespace

std::expected<void, std::string> apply_reviewed_write_back_texts(
    std::vector<PersistedSandboxWriteBackRequest>& requests, const std::vector<std::string>& selected_ids,
    const std::map<std::string, std::string>& reviewed) {
  const std::unordered_set<std::string> ids(selected_ids.begin(), selected_ids.end());
  // Entries are edited in place in id order, so an error at a later one leaves the earlier ones
  // changed; apply_write_back_requests then returns without writing the record, which discards
  // those edits.
  for (const auto& [id, text] : reviewed) {
    // With no selection any id passes this test; with "a" selected, a text for "b" ends the review
    // here.
    if (!ids.empty() && !ids.contains(id)) {
      return std::unexpected("Reviewed text was supplied for non-selected write-back request: " + id);
    }
    auto request = std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.id == id; });
    if (request == requests.end()) return std::unexpected("Reviewed text supplied for unknown write-back request: " + id);
    if (request->status != SandboxWriteBackStatus::Pending) {
      return std::unexpected("Reviewed text supplied for non-pending write-back request: " + id);
    }
    if (!request->is_text) return std::unexpected("Reviewed text supplied for non-text write-back request: " + id);
    if (request->operation == SandboxWriteBackOperation::Delete) {
      if (!text.empty()) return std::unexpected(std::string("Delete write-back reviews cannot replace the file with edited text."));
      continue;
    }
    // Size and diff are derived from the text and must change with it, or the record would still
    // describe the text before the edit. The size counts bytes: "é" in UTF-8 gives 2.
    request->proposed_text = text;
    request->size_bytes = text.size();
    request->diff = util::render_unified_diff(request->original_text.value_or(""), text, request->relative_path);
  }
  return {};
}

void apply_write_back_request(std::vector<PersistedSandboxWriteBackRequest>& requests,
                              const std::vector<std::string>& selected_ids) {
  const std::unordered_set<std::string> ids(selected_ids.begin(), selected_ids.end());
  for (auto& request : requests) {
    if (selected(ids, request)) carry_out(request);
  }
}

std::expected<SandboxApplyWriteBackResult, std::string> apply_write_back_requests(
    const std::filesystem::path& data_dir, const SandboxApplyWriteBackInput& input) {
  auto lock = execution_lock(input.execution_id);
  // The pointer is declared before the guard, so on return the guard unlocks first, while the
  // mutex is still alive.
  std::lock_guard guard(*lock);
  auto record = read_sandbox_audit_record(data_dir, input.execution_id);
  if (!record) return std::unexpected(record.error());
  auto reviewed = apply_reviewed_write_back_texts(record->write_back_requests, input.request_ids,
                                                  input.reviewed_text_by_request_id);
  if (!reviewed) return std::unexpected(reviewed.error());
  apply_write_back_request(record->write_back_requests, input.request_ids);
  // The record is written even when some requests failed, since their new status and reason belong
  // in it.
  if (auto written = write_sandbox_audit_record(data_dir, *record); !written) return std::unexpected(written.error());
  return SandboxApplyWriteBackResult{input.execution_id, summaries(record->write_back_requests)};
}

std::expected<SandboxApplyWriteBackResult, std::string> reject_write_back_requests(
    const std::filesystem::path& data_dir, const SandboxApplyWriteBackInput& input) {
  auto lock = execution_lock(input.execution_id);
  std::lock_guard guard(*lock);
  auto record = read_sandbox_audit_record(data_dir, input.execution_id);
  if (!record) return std::unexpected(record.error());
  const std::unordered_set<std::string> ids(input.request_ids.begin(), input.request_ids.end());
  for (auto& request : record->write_back_requests) {
    if (selected(ids, request)) request.status = SandboxWriteBackStatus::Rejected;
  }
  if (auto written = write_sandbox_audit_record(data_dir, *record); !written) return std::unexpected(written.error());
  return SandboxApplyWriteBackResult{input.execution_id, summaries(record->write_back_requests)};
}

std::expected<SandboxWriteBackReviewContent, std::string> get_write_back_request_content(
    const std::filesystem::path& data_dir, const SandboxWriteBackReviewContentInput& input) {
  auto record = read_sandbox_audit_record(data_dir, input.execution_id);
  if (!record) return std::unexpected(record.error());
  const auto& requests = record->write_back_requests;
  auto request = std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.id == input.request_id; });
  if (request == requests.end()) return std::unexpected("Sandbox write-back request not found: " + input.request_id);
  SandboxWriteBackReviewContent content;
  content.execution_id = input.execution_id;
  content.request = summarize_write_back_request(*request);
  // The stored original shows the file as it was staged; without one, the linked folder's present
  // file is shown, which may have changed since.
  if (request->original_text) {
    content.base_text = *request->original_text;
  } else {
    lf::ReadOptions options;
    options.include_raw = true;
    // A file that cannot be read shows as an empty base text.
    if (auto current = lf::linked_folder_read_file(request->folder_id, request->relative_path, options)) {
      content.base_text = current->raw_content ? *current->raw_content : current->content;
    }
  }
  if (request->operation != SandboxWriteBackOperation::Delete) content.proposed_text = request->proposed_text.value_or("");
  content.base_hash = request->original_hash;
  return content;
}

}  // namespace zarvo::sandbox
