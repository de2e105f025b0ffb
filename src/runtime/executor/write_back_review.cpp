/*
 * Carries a user's review decision back into a tool execution that was waiting for it.
 * resume_reviewed_execution drives the work: it first takes over reviewed arguments, then, for a
 * sandbox write-back, builds a decision from the resolution and the stored output and hands it to
 * the reviewer callback. The callback's answer is merged into the stored output, which becomes the
 * finished result. The small readers above it tolerate missing or mistyped JSON by returning null
 * or empty values.
 */
#include "runtime/executor/write_back_review.h"

#include <fmt/format.h>

#include "runtime/executor/file_change_review.h"
#include "runtime/executor/sandbox_write_back.h"
#include "runtime/executor/tool_approval.h"
#include "util/text.h"

namespace zarvo::runtime::executor {

namespace {

using json::Json;

// The pointer refers into `resolution` and must not outlive it. Absent, non-object and
// payload-less resolutions all give null.
const Json* resolution_payload(const std::optional<Json>& resolution) {
  if (!resolution || !resolution->is_object()) return nullptr;
  auto it = resolution->find("payload");
  return it != resolution->end() && it->is_object() ? &*it : nullptr;
}

// Accepts null so that the result of resolution_payload can be passed straight in.
bool names_write_back_review(const Json* object) {
  if (!object || !object->is_object()) return false;
  auto it = object->find("approvalType");
  return it != object->end() && *it == SANDBOX_WRITE_BACK_APPROVAL;
}

// The ids the user picked, trimmed; none picked means every request still
// pending in the stored result.
std::vector<std::string> decided_request_ids(const Json* payload, const Json& stored) {
  std::vector<std::string> ids;
  if (payload) {
    if (auto it = payload->find("requestIds"); it != payload->end() && it->is_array()) {
      for (const auto& id : *it) {
        // Entries that are not strings or are blank are skipped, so [" a ", 7, ""] yields just
        // "a". Order and duplicates are kept.
        if (!id.is_string()) continue;
        auto trimmed = util::trim_unicode(id.get_ref<const std::string&>());
        if (!trimmed.empty()) ids.emplace_back(trimmed);
      }
    }
  }
  if (ids.empty()) {
    if (auto pending = extract_write_back_requests(stored)) ids = std::move(pending->request_ids);
  }
  return ids;
}

}  // namespace

bool is_sandbox_write_back_review_wait(const ResumeWaitContext& context) {
  return names_write_back_review(resolution_payload(context.resolution)) ||
         names_write_back_review(&context.request_payload);
}

// An empty string is kept as a reviewed text, which differs from having no entry for that request.
std::map<std::string, std::string> reviewed_text_by_request_id(const std::optional<Json>& resolution) {
  std::map<std::string, std::string> texts;
  const Json* payload = resolution_payload(resolution);
  if (!payload) return texts;
  auto it = payload->find("reviewedTextByRequestId");
  if (it == payload->end() || !it->is_object()) return texts;
  for (const auto& [id, text] : it->items()) {
    if (text.is_string()) texts.emplace(id, text.get<std::string>());
  }
  return texts;
}

// Counts come from the requests' final statuses, and a failure outranks the action. With two
// applied and one failed, the message reports one failure, the status is "failed" and "ok" becomes
// false, although both applied counts are still recorded.
json::Json sandbox_write_back_review_outcome(const json::Json& stored_output, std::string_view action,
                                             const SandboxWriteBackReviewResult& result) {
  if (!stored_output.is_object()) return stored_output;
  std::size_t applied = 0, rejected = 0, failed = 0;
  const Json requests = result.requests.is_array() ? result.requests : Json::array();
  for (const auto& request : requests) {
    // An entry that is no object or has no status compares as null and matches none of the counts.
    // "pending" and "skipped" are likewise left uncounted but remain in the merged list.
    const auto status = request.is_object() ? request.value("status", Json()) : Json();
    if (status == "applied") ++applied;
    else if (status == "rejected") ++rejected;
    else if (status == "failed") ++failed;
  }
  const bool rejecting = action == "reject";
  Json merged = stored_output;
  merged["executionId"] = result.execution_id;
  merged["writeBackRequests"] = requests;
  if (failed > 0) {
    merged["message"] = fmt::format("Sandbox finished, but {} write-back request(s) failed.", failed);
  } else if (!rejecting) {
    merged["message"] = fmt::format("Sandbox finished. {} write-back request(s) applied to linked folders.", applied);
  } else {
    merged["message"] = fmt::format(
        "Sandbox finished. {} write-back request(s) rejected by the user; linked-folder files were not changed.",
        rejected);
  }
  // The model reads the result's text content, not its message: it must say
  // what became of the changes, not the "pending" of the first answer.
  if (merged.contains("content")) merged["content"] = Json::array({{{"type", "text"}, {"text", merged["message"]}}});
  merged["writeBackReview"] = {{"status", failed > 0 ? "failed" : rejecting ? "rejected" : "applied"},
                               {"applied", applied},
                               {"rejected", rejected},
                               {"failed", failed}};
  // Without a failure the stored "ok" is left as it was, so a sandbox run that had already failed
  // does not turn into a success here.
  if (failed > 0) merged["ok"] = false;
  return merged;
}

std::expected<ReviewResumption, std::string> resume_reviewed_execution(const ResumeWaitContext& context,
                                                                       const store::ToolExecutionRecord& execution,
                                                                       const SandboxWriteBackReviewer& reviewer) {
  ReviewResumption resumption;
  // A rejected review has no edited input to take over, so the arguments are left unset.
  if (context.action != "reject") {
    const Json current = execution.args.value_or(Json::object());
    auto reviewed = apply_file_change_review(context, execution, current, canonical_tool_name(execution.tool_name));
    if (!reviewed) return std::unexpected(reviewed.error());
    resumption.reviewed_args = std::move(*reviewed);
  }
  if (!is_sandbox_write_back_review_wait(context)) return resumption;

  // The stored output, its execution id and the reviewer are all checked before the reviewer is
  // called, because that call may already write to the user's folders.
  if (!execution.outcome) return std::unexpected(std::string("sandbox write-back review is missing stored tool output"));
  const Json& stored = *execution.outcome;
  const std::string execution_id = sandbox_result_execution_id(stored).value_or("");
  if (execution_id.empty()) return std::unexpected(std::string("sandbox write-back review is missing executionId"));
  SandboxWriteBackDecision decision;
  decision.reject = context.action == "reject";
  decision.execution_id = execution_id;
  // Built from the payload first and from the stored output when no ids were picked; if neither
  // names any, the reviewer gets an empty list.
  decision.request_ids = decided_request_ids(resolution_payload(context.resolution), stored);
  if (!decision.reject) decision.reviewed_text_by_request_id = reviewed_text_by_request_id(context.resolution);
  // An empty std::function would throw when called, so a process without a reviewer reports an
  // ordinary error.
  if (!reviewer) return std::unexpected(std::string("sandbox write-back review is not available in this process"));
  auto decided = reviewer(decision);
  if (!decided) return std::unexpected(decided.error());
  Json merged = sandbox_write_back_review_outcome(stored, context.action, *decided);
  auto ok = merged.is_object() ? merged.find("ok") : merged.end();
  // Only a boolean false marks an error; a missing or non-boolean "ok" counts as success.
  resumption.completed_is_error = merged.is_object() && ok != merged.end() && ok->is_boolean() && !ok->get<bool>();
  resumption.completed_result = std::move(merged);
  // The tool does not run again, so arguments reviewed above must not travel along with a
  // completed result.
  resumption.reviewed_args.reset();
  return resumption;
}

}  // namespace zarvo::runtime::executor
