#pragma once
// Records the stream events an adapter hands to its callback, for tests.
#include <variant>
#include <vector>

#include "commands/agent/providers/stream_events.h"

namespace zarvo::testing {

struct StreamEventCollector {
  std::vector<providers::ProviderStreamEvent> events;
  providers::StreamEventCallback callback =
      providers::make_stream_callback([this](const providers::ProviderStreamEvent& e) { events.push_back(e); });

  // The events of one kind, in order.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
};

}  // namespace zarvo::testing
