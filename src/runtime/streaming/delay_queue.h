#pragma once
// One process-wide timer thread for the short delayed tasks of the streaming
// output (flushes, throttled projection emissions). Tasks still waiting when
// the process ends are dropped.
#include <chrono>
#include <functional>

namespace zarvo::runtime::streaming {

void run_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace zarvo::runtime::streaming
