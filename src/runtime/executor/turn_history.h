#pragma once
// The stored conversation a model call sees: the output items of the run's
// thread (or of the run alone) turned into provider messages, with the parts
// the page shows but the model must not see left out and attachments worded
// for the model.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/agent/providers/provider_records.h"
#include "commands/ai/provider_call.h"
#include "json/json.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runs.h"

namespace zarvo::runtime::executor {

// One stored content part as the model sees it, or nothing when it stays out
// of the request.
std::optional<providers::ContentPart> describe_attachment_for_prompt(const json::Json& part, providers::ChatRole role);

// The provider messages of the history; never empty: without a usable
// message the run's task is sent as the user's message.
std::vector<providers::ChatMessage> history_items_to_provider_messages(const store::RunRecord& run,
                                                                       const std::vector<store::OutputItemRecord>& items);

// The media type an image file is sent with: its extension's when that is an
// image type, else the declared one when it is, else "image/png".
std::string image_attachment_media_type(std::string_view path, std::string_view declared);

// A stored attachment (confined to the data folder's attachment folders)
// read whole as "data:{type};base64,...".
std::expected<std::string, std::string> read_attachment_as_data_url(const std::filesystem::path& data_dir,
                                                                    std::string_view path, std::string_view media_type);

// Makes the turn's image parts acceptable to the provider: web and data URLs
// pass (plain http not for Anthropic), temporary blob URLs are refused and
// local files are inlined as data URLs.
std::expected<void, std::string> prepare_image_attachments_for_provider(const std::filesystem::path& data_dir,
                                                                        commands::ai::ProviderKind kind,
                                                                        std::vector<providers::ChatMessage>& messages);

}  // namespace zarvo::runtime::executor
