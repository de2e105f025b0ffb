#pragma once
// Text of a Codex turn: the steps of a plan text.
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::runtime::executor {

// Lines of a plan text, trimmed, leading dashes dropped; blank lines skipped.
std::vector<std::string> split_plan_steps(std::string_view text);

}  // namespace zarvo::runtime::executor
