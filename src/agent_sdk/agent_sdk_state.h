#pragma once
// Managed state of the coding-agent client: two single-holder locks, each
// guarding an optional value that is empty at start.
#include <memory>
#include <mutex>
#include <optional>

#include "json/json.h"

namespace zarvo::agent_sdk {

template <class T>
struct GuardedSlot {
  std::mutex mutex;
  std::optional<T> value;
};

struct AgentSdkState {
  std::shared_ptr<GuardedSlot<json::Json>> client = std::make_shared<GuardedSlot<json::Json>>();
  std::shared_ptr<GuardedSlot<json::Json>> login = std::make_shared<GuardedSlot<json::Json>>();
};

}  // namespace zarvo::agent_sdk
