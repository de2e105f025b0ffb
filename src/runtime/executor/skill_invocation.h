#pragma once
// The built-in tool `zarvo_use_skill`: the named skill of the run's catalogue
// expanded with the call's arguments and handed back to the model as
// request-local instructions. Nothing is stored; every failure is a failed
// tool result the model reads.
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runtime/executor/job_runner.h"
#include "runtime/store/skill_catalog_records.h"
#include "runtime/store/tool_executions.h"

namespace zarvo::runtime::executor {

// Trimmed, leading "/" removed, ASCII lowered, inner white space and "_" as "-".
std::string normalize_skill_name(std::string_view name);

// The arguments text cut into words the way a shell would, quotes removed.
std::vector<std::string> split_skill_arguments(std::string_view text);

// The entry's body with its placeholders ($ARGUMENTS, $ARGUMENTS[n], $n, the
// named arguments, the skill folder) filled from the arguments text; unused
// non-blank arguments are appended.
std::string expand_skill_body(const store::RuntimeSkillCatalogEntry& entry, std::string_view arguments);

ToolRunResult execute_use_skill_tool(const store::ToolExecutionRecord& execution, const json::Json& snapshot);

}  // namespace zarvo::runtime::executor
