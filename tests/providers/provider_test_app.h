/*
 * Wires a real runtime, loop and window registry into one handle and listens on it, copying what
 * is emitted into a list. Tests pass the handle to a provider call, then query the list by event
 * name. The listener and the readers share that list under one mutex.
 */
#pragma once
// An application handle for adapter tests, recording every page event.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/event_loop.h"
#include "framework/managed_state.h"
#include "framework/windows.h"
#include "json/json.h"

namespace zarvo::providers {

struct TestApp {
  framework::ManagedState state;
  framework::AsyncRuntime runtime{1, 1};
  framework::EventLoop loop;
  framework::WindowRegistry windows;
  // Declared after the four parts it is built from, since members initialise in declaration order.
  framework::AppHandle app{{"zarvo-test", "Zarvo", "0"}, state, runtime, loop, windows};
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> events;

  TestApp() {
    app.listen([this](std::string_view event, std::string_view payload) {
      {
        std::lock_guard lock(mutex);
        // Copied, because the views need not outlive this call.
        events.emplace_back(std::string(event), std::string(payload));
      }
      arrived.notify_all();
    });
  }
  // True once an event named `name` has been sent, waiting at most `limit`.
  bool wait_for_event(std::string_view name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The list is checked before sleeping, so an event that came earlier returns true at once.
    return arrived.wait_for(lock, limit, [&] {
      for (const auto& e : events)
        if (e.first == name) return true;
      return false;
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // Keeps arrival order and repeats, so tests can count events or join chunks.
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
};

}  // namespace zarvo::providers
