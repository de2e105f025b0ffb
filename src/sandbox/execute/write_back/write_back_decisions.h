#pragma once
// The user's review of a sandbox execution's proposed file changes: applying
// the selected pending requests to their linked folders (with texts the user
// may have edited), rejecting them, and showing one request's texts.
//
// Apply and reject on one execution are serialised by a lock of that
// execution, held for the whole read, change and write of its audit record,
// so neither overwrites the other's statuses and no pending request is
// carried out twice.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

struct SandboxApplyWriteBackInput {
  std::string execution_id;
  std::vector<std::string> request_ids;  // empty: every pending request
  std::map<std::string, std::string> reviewed_text_by_request_id;
};

struct SandboxApplyWriteBackResult {
  std::string execution_id;
  std::vector<SandboxWriteBackRequestSummary> requests;  // every request, in the record's order
};

struct SandboxWriteBackReviewContentInput {
  std::string execution_id;
  std::string request_id;
};

struct SandboxWriteBackReviewContent {
  std::string execution_id;
  SandboxWriteBackRequestSummary request;
  std::string base_text;
  std::string proposed_text;
  std::optional<std::string> base_hash;
};

// Puts the user's edited texts into the selected pending text requests;
// the first entry that breaks a rule fails the whole review.
std::expected<void, std::string> apply_reviewed_write_back_texts(
    std::vector<PersistedSandboxWriteBackRequest>& requests, const std::vector<std::string>& selected_ids,
    const std::map<std::string, std::string>& reviewed);

// Carries out the selected pending requests one after another on their linked
// folders, each against the hash of the bytes the sandbox started from, and
// records each outcome in the request; never fails as a whole.
void apply_write_back_request(std::vector<PersistedSandboxWriteBackRequest>& requests,
                              const std::vector<std::string>& selected_ids);

std::expected<SandboxApplyWriteBackResult, std::string> apply_write_back_requests(
    const std::filesystem::path& data_dir, const SandboxApplyWriteBackInput& input);
std::expected<SandboxApplyWriteBackResult, std::string> reject_write_back_requests(
    const std::filesystem::path& data_dir, const SandboxApplyWriteBackInput& input);
std::expected<SandboxWriteBackReviewContent, std::string> get_write_back_request_content(
    const std::filesystem::path& data_dir, const SandboxWriteBackReviewContentInput& input);

}  // namespace zarvo::sandbox

namespace zarvo::json {

template <>
struct Record<sandbox::SandboxApplyWriteBackInput> {
  using T = sandbox::SandboxApplyWriteBackInput;
  static constexpr auto layout =
      record<T>("SandboxApplyWriteBackInput", field("executionId", &T::execution_id),
                field("requestIds", &T::request_ids).defaulted(),
                field("reviewedTextByRequestId", &T::reviewed_text_by_request_id).defaulted())
          .visit_keys_sorted();
};

template <>
struct Record<sandbox::SandboxApplyWriteBackResult> {
  using T = sandbox::SandboxApplyWriteBackResult;
  static constexpr auto layout = record<T>("SandboxApplyWriteBackResult", field("executionId", &T::execution_id),
                                           field("requests", &T::requests));
};

template <>
struct Record<sandbox::SandboxWriteBackReviewContentInput> {
  using T = sandbox::SandboxWriteBackReviewContentInput;
  static constexpr auto layout = record<T>("SandboxWriteBackReviewContentInput",
                                           field("executionId", &T::execution_id), field("requestId", &T::request_id))
                                     .visit_keys_sorted();
};

template <>
struct Record<sandbox::SandboxWriteBackReviewContent> {
  using T = sandbox::SandboxWriteBackReviewContent;
  static constexpr auto layout =
      record<T>("SandboxWriteBackReviewContent", field("executionId", &T::execution_id),
                field("request", &T::request), field("baseText", &T::base_text),
                field("proposedText", &T::proposed_text), field("baseHash", &T::base_hash).omit_none());
};

}  // namespace zarvo::json
