#pragma once
// A page that stops reading: it listens for `event`, keeps in order the
// values under `key` of the payloads it is told of, and on the first one
// whose value is `held` keeps its emitter waiting until the test lets it go.
// It lets go, and stops listening, when it goes, so that a failed assertion
// leaves no emitter waiting.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "json/json.h"
#include "json/members.h"

namespace zarvo::testing {

class HeldListener {
 public:
  HeldListener(framework::AppHandle& app, std::string event, std::string key, std::string held)
      : app_(app), event_(std::move(event)), key_(std::move(key)), held_(std::move(held)) {
    id_ = app_.listen([this](std::string_view event, std::string_view payload) { told(event, payload); });
  }
  ~HeldListener() {
    let_go();
    app_.unlisten(id_);
  }
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  // Whether an emitter came to be held within `limit`.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holding_; });
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  // The values told of so far, in the order the events came.
  std::vector<std::string> told_of() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  void told(std::string_view event, std::string_view payload) {
    if (event != event_) return;
    auto parsed = json::parse(payload);
    const json::Json* value = parsed ? json::find_member(*parsed, key_) : nullptr;
    std::string text = value && value->is_string() ? value->get<std::string>() : std::string();
    std::unique_lock lock(mutex_);
    told_.push_back(text);
    if (text != held_ || holding_) return;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_go_; });
  }

  framework::AppHandle& app_;
  const std::string event_, key_, held_;
  std::uint64_t id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> told_;
  bool holding_ = false;
  bool let_go_ = false;
};

}  // namespace zarvo::testing
