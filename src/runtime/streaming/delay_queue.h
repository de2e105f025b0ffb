#pragma once
// One process-wide timer thread for the short delayed tasks of the streaming
// output (flushes, throttled projection emissions).
#include <chrono>
#include <functional>

namespace zarvo::runtime::streaming {

void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Whether every task handed to the timer thread has run by `deadline` (those
// still waiting run at their time). The exit waits for them: they reach the
// page's views through the application.
bool delayed_tasks_end_by(std::chrono::steady_clock::time_point deadline);

// Takes over `run_after` so a test or benchmark can run the delayed tasks on a
// clock of its own; an empty runner gives the timer thread back. With `clock`,
// the windows the streaming output measures (how recently a journal row was
// committed) are read off that clock too, so a test decides them, not the
// machine's speed.
using DelayRunner = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
using DelayClock = std::function<std::chrono::steady_clock::time_point()>;
void set_delay_runner(DelayRunner runner, DelayClock clock = {});

// The time on the runner's clock while one is set with a clock; the steady
// clock's otherwise.
std::chrono::steady_clock::time_point delay_clock_now();

}  // namespace zarvo::runtime::streaming
