/*
 * Judges how a failed model call may be retried and records the failure against the claimed job.
 * The classification looks at billing and quota signs first, then at overload statuses, then at
 * the error's kind, and last at the remaining statuses. Recording passes that judgement and the
 * attempt's usage to the finalize step. A failure that belongs to a cancellation is handed back
 * unrecorded, and every path of the recording answers with an error, so the caller always stops
 * the turn.
 */
#include "runtime/executor/provider_failure.h"

#include "runtime/executor/run_rules.h"
#include "runtime/finalize/finalize_failure.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

namespace {

// The parsed error's own type or code names a spent quota or an unpaid bill,
// whatever kind the status made it: asking again meets it again.
bool names_billing_or_quota(const providers::ProviderError& error) {
  // Only string members of an object are looked at; details of another shape simply name nothing.
  if (!error.details || !error.details->is_object()) return false;
  for (const char* key : {"reason", "type", "code"}) {
    auto it = error.details->find(key);
    if (it == error.details->end() || !it->is_string()) continue;
    if (finalize::names_billing_or_quota(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

// Authentication, invalid request and cancelled are left out, so an adapter's firm refusal stays
// terminal even if it came with status 429.
bool retryable_kind(providers::ProviderErrorKind kind) {
  using K = providers::ProviderErrorKind;
  return kind == K::Server || kind == K::Transport || kind == K::Timeout || kind == K::Offline ||
         kind == K::Unknown || kind == K::RateLimited;
}

}  // namespace

std::optional<finalize::ProviderRetryFacts> provider_retry_facts(const providers::ProviderError& error) {
  using C = finalize::RetryClassification;
  using K = providers::ProviderErrorKind;
  std::optional<C> classification;
  // Has to come first: a spent quota often arrives with status 429 and would otherwise be paced
  // and asked again as a rate limit.
  if (names_billing_or_quota(error)) {
    classification = C::Terminal;
  } else if (error.status && (*error.status == 429 || *error.status == 529) && retryable_kind(error.kind)) {
    // An overloaded provider (529, which adapters read as a server error)
    // is paced as a rate limit, not retried within seconds.
    classification = C::RateLimited;
  } else {
    switch (error.kind) {
      case K::RateLimited: classification = C::RateLimited; break;
      case K::Server:
      case K::Transport:
      case K::Timeout:
      case K::Offline: classification = C::Transient; break;
      case K::Authentication:
      case K::InvalidRequest:
      case K::Cancelled: classification = C::Terminal; break;
      case K::Unknown: break;
    }
  }
  // Only an Unknown kind gets here unclassified, and then the status decides: 503 or 408 is
  // transient, 404 is terminal, and 302 or no status leaves the question open.
  if (!classification && error.status) {
    const int status = *error.status;
    if (status == 429 || status == 529) classification = C::RateLimited;
    else if (status == 408 || (status >= 500 && status <= 599)) classification = C::Transient;
    else if (status >= 400 && status <= 499) classification = C::Terminal;
  }
  if (!classification) return std::nullopt;
  return finalize::ProviderRetryFacts{*classification, error.retry_after_ms};
}

std::expected<void, std::string> record_provider_turn_failure(
    const scheduler::ClaimedJob& job, const std::string& error,
    const std::function<std::optional<store::AttemptTokenUsage>()>& usage,
    const std::function<std::optional<finalize::ProviderRetryFacts>()>& retry_facts) {
  // Read from the store at the moment of failure, because a cancellation may have been asked for
  // while the call was running.
  auto cancelling = store::load_runtime_run(job.run_id);
  if (!cancelling) return std::unexpected(cancelling.error());
  // The entry ends a cancelled run, whatever the call said.
  if (cancelling->has_value() || mentions_cancellation(error)) return std::unexpected(error);
  finalize::FailureRequest failure;
  failure.job = {job.job_id, job.run_id, job.attempt_id, job.worker_id, job.thread_id, job.kind};
  failure.run_id = job.run_id;
  failure.error_text = error;
  // Both callbacks may be empty; the request then goes out without usage or retry facts.
  if (usage) failure.usage = usage();
  if (retry_facts) failure.retry_facts = retry_facts();
  // If the recording itself fails, its error replaces the model's, since the failure was not
  // stored.
  if (auto done = finalize::runtime_execute_claimed_job_failure(failure); !done) return std::unexpected(done.error());
  return std::unexpected(error);
}

}  // namespace zarvo::runtime::executor
