#pragma once
// One process-wide timer thread for the short delayed tasks of the streaming
// output (flushes, throttled projection emissions). Tasks still waiting when
// the process ends are dropped.
#include <chrono>
#include <functional>

namespace zarvo::runtime::streaming {

void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Takes over `run_after` so a test or benchmark can run the delayed tasks on a
// clock of its own; an empty runner gives the timer thread back.
using DelayRunner = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
void set_delay_runner(DelayRunner runner);

}  // namespace zarvo::runtime::streaming
