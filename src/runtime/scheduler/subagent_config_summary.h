#pragma once
// The compact account of a child run's configuration that the developer log
// keeps: names, counts, presence flags and a few settings as they stand.
// Credentials become presence flags and custom header values are masked.
#include "json/json.h"

namespace zarvo::runtime::scheduler {

// Never fails: anything missing or of the wrong type takes its fallback.
json::Json summarize_subagent_config_snapshot(const json::Json& snapshot);

}  // namespace zarvo::runtime::scheduler
