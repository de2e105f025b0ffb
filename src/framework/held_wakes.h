#pragma once
// Wakes of writer threads, held back while a thread hands over a burst.
//
// A streamed answer arrives many events to one network read; each event
// queues a page line and a developer-log entry, and a writer that keeps up
// sleeps between them, so every event would cost a wake (a system call, and
// the writer then fighting the producer for its queue's lock). A thread that
// knows it has more items in hand holds the wakes: the writers are woken once,
// when the hold ends, and each then takes the whole burst at once. Nothing is
// dropped or reordered; the lines go out as soon as the burst is handed over.
//
// A holding thread that is about to wait on anything a writer must do first
// (room in its queue, a flush) releases what it holds before it waits.
#include <condition_variable>
#include <memory>

namespace zarvo::framework {

// Holds this thread's wakes from construction to destruction (nests; the
// outermost end wakes the writers).
class HeldWakes {
 public:
  HeldWakes();
  ~HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;
};

// The same hold, begun and ended by hand (for a reader that holds from one
// call to the next); every begin needs its end on the same thread.
void begin_held_wakes();
void end_held_wakes();

// Wakes one waiter of `cv` now, or, while this thread holds its wakes, when
// the hold ends (once per condition variable however often it was asked). The
// condition variable is kept alive until then. The caller has already changed
// what the waiter looks at, under the waiter's mutex.
void wake_one(const std::shared_ptr<std::condition_variable>& cv);

// Wakes now whatever this thread holds back (the hold itself goes on).
void release_held_wakes();

}  // namespace zarvo::framework
