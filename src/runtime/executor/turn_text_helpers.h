#pragma once
// Text elements of a turn's prompt assembly, as the Codex agent receives
// them: the stable thread context and the current user's context as tagged
// blocks (their tag names are what other parts search an assembled prompt
// for), document references, and the steps of a plan text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zarvo::runtime::executor {

// <stable_thread_context kind=".." [semantic_key=".."] [title=".."]>; none
// for blank content.
std::optional<std::string> render_stable_context_part(const json::Json& part);
// One <current_user_context kind=".."> element per part with content.
std::vector<std::string> render_current_user_prefix_parts(const json::Json& parts);
std::string render_document_reference(const json::Json& document);
// Lines of a plan text, trimmed, leading dashes dropped; blank lines skipped.
std::vector<std::string> split_plan_steps(std::string_view text);

}  // namespace zarvo::runtime::executor
