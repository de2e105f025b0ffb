#pragma once
// The stored conversation a model call sees: the output items of the run's
// thread (or of the run alone) turned into provider messages, with the parts
// the page shows but the model must not see left out and attachments worded
// for the model.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "json/json.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

// Every output item of the run's thread, or of the run alone when its thread
// id is missing or blank, in the order they were written.
std::expected<std::vector<store::OutputItemRecord>, std::string> load_history_output_items(const store::RunRecord& run);

// One stored content part as the model sees it, or nothing when it stays out
// of the request.
std::optional<providers::ContentPart> describe_attachment_for_prompt(const json::Json& part, providers::ChatRole role);

// The provider messages of the history; never empty: without a usable
// message the run's task is sent as the user's message.
std::vector<providers::ChatMessage> history_items_to_provider_messages(const store::RunRecord& run,
                                                                       const std::vector<store::OutputItemRecord>& items);

}  // namespace zarvo::runtime::executor
