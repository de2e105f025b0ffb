/*
 * Lets one thread wait for the result of a Python execution that another part of the program
 * delivers by execution id. Each execution has a one-shot channel whose two ends share a
 * PythonReplyState; the registry keeps the sending end until the execution is resolved, removed or
 * registered again. Two further maps link executions and messages in both directions. Each of the
 * three maps has its own mutex, and these are taken one after another, never nested.
 */
#include "runtime/executor/interaction_registry.h"

namespace zarvo::runtime::executor {

// Owned jointly by the two ends of a channel. The mutex guards all the fields, and the condition
// variable is notified after a change that can end the wait.
struct PythonReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<PythonExecutionResult> value;
  bool closed = false;        // the sender is gone, with or without a value
  bool receiver_gone = false;
  bool cancelled = false;     // set by the token's callback to wake the waiter
};

// The channel held so far is closed first, so its waiter wakes up instead of losing its sender
// unnoticed.
PythonReplySender& PythonReplySender::operator=(PythonReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PythonReplySender::~PythonReplySender() { close(); }

// The flag is set under the mutex so that a waiter between its test and its sleep cannot miss the
// wake-up. Dropping the state makes a second close, such as the destructor's after a send, do
// nothing.
void PythonReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

// True means the result was stored while the receiver still existed, not that it was used: a
// cancellation seen by the waiter still wins. The value is stored before close sets the flag, so a
// waiter that finds the channel closed also finds the value.
bool PythonReplySender::send(PythonExecutionResult result) && {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_gone) {
      state_->value = std::move(result);
      delivered = true;
    }
  }
  close();
  return delivered;
}

PythonReplyReceiver::~PythonReplyReceiver() { release(); }

void PythonReplyReceiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->value.reset();
  state_.reset();
}

// Good for one wait: the state is given up at the end, so a second call returns Closed at once.
ReplyWait PythonReplyReceiver::wait(const std::optional<framework::CancellationToken>& token,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!state_) return ReplyWait::Closed;
  std::optional<std::uint64_t> callback;
  if (token) {
    // A weak pointer, so a callback still registered with the token does not keep the channel's
    // state alive.
    std::weak_ptr<PythonReplyState> weak = state_;
    callback = token->on_cancel([weak] {
      if (auto state = weak.lock()) {
        {
          std::lock_guard lock(state->mutex);
          state->cancelled = true;
        }
        state->changed.notify_all();
      }
    });
  }
  ReplyWait outcome = ReplyWait::TimedOut;
  {
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return state_->cancelled || state_->value.has_value() || state_->closed; };
    // With a deadline the result is that of the predicate, so a value that arrives right at the
    // deadline still counts. Without one the wait ends only when the predicate holds, hence the
    // constant true.
    bool woke = deadline ? state_->changed.wait_until(lock, *deadline, ready) : (state_->changed.wait(lock, ready), true);
    // Cancellation is tested first, so it beats a value that has already arrived, and that value
    // is discarded.
    if (state_->cancelled || (token && token->is_cancelled())) {
      outcome = ReplyWait::Cancelled;
    } else if (state_->value) {
      // Moved into the receiver itself because the shared state is released before this function
      // returns; take reads it from there.
      taken_ = std::move(state_->value);
      outcome = ReplyWait::Received;
    } else if (woke && state_->closed) {
      outcome = ReplyWait::Closed;
    }
  }
  // Done after the mutex is released, since the callback locks the same mutex.
  if (token && callback) token->remove_callback(*callback);
  release();
  return outcome;
}

// Meant for use after wait returned Received; if nothing was received it gives a
// default-constructed result.
PythonExecutionResult PythonReplyReceiver::take() { return std::move(taken_).value_or(PythonExecutionResult{}); }

std::pair<PythonReplySender, PythonReplyReceiver> make_python_reply_channel() {
  auto state = std::make_shared<PythonReplyState>();
  return {PythonReplySender(state), PythonReplyReceiver(state)};
}

void InteractionRegistry::register_execution(const std::string& message_id, const std::string& execution_id,
                                             PythonReplySender sender) {
  std::optional<PythonReplySender> earlier;
  {
    std::lock_guard lock(pending_mutex_);
    // When the id already exists, try_emplace leaves its argument unmoved, so the sender can still
    // be assigned below.
    auto [it, inserted] = pending_executions_.try_emplace(execution_id, std::move(sender));
    if (!inserted) {
      earlier.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  earlier.reset();  // closes the earlier waiter's channel outside the lock
  {
    std::lock_guard lock(execution_messages_mutex_);
    execution_messages_[execution_id] = message_id;
  }
  std::lock_guard lock(message_executions_mutex_);
  message_executions_[message_id].insert(execution_id);
}

// Destroying the sender without a value makes its waiter return Closed. False means the execution
// was not pending, for instance because it was already resolved.
bool InteractionRegistry::remove_execution(const std::string& execution_id) {
  std::optional<PythonReplySender> removed;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_executions_.find(execution_id);
    if (it == pending_executions_.end()) return false;
    removed.emplace(std::move(it->second));
    pending_executions_.erase(it);
  }
  removed.reset();
  untrack_execution(execution_id);
  return true;
}

std::expected<void, std::string> InteractionRegistry::resolve_pending_python_execution(const std::string& execution_id,
                                                                                       PythonExecutionResult result) {
  std::optional<PythonReplySender> sender;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_executions_.find(execution_id);
    if (it == pending_executions_.end()) {
      return std::unexpected(std::string(PYTHON_EXECUTION_NOT_FOUND) + execution_id);
    }
    sender.emplace(std::move(it->second));
    // Finding and erasing happen under one lock, so of two simultaneous answers to an execution
    // one gets the sender and the other the not-found error.
    pending_executions_.erase(it);
  }
  untrack_execution(execution_id);
  // A receiver that has gone away discards the result; the answer still
  // succeeds, since the execution was pending.
  (void)std::move(*sender).send(std::move(result));
  return {};
}

void InteractionRegistry::untrack_execution(const std::string& execution_id) {
  std::string message_id;
  {
    std::lock_guard lock(execution_messages_mutex_);
    auto it = execution_messages_.find(execution_id);
    if (it == execution_messages_.end()) return;
    // The message id is the key into the second map, so it is saved before the entry goes away.
    message_id = std::move(it->second);
    execution_messages_.erase(it);
  }
  std::lock_guard lock(message_executions_mutex_);
  auto it = message_executions_.find(message_id);
  if (it == message_executions_.end()) return;
  it->second.erase(execution_id);
  // A message without executions is dropped, so the map does not keep empty sets.
  if (it->second.empty()) message_executions_.erase(it);
}

// Stays true after a waiter has timed out or been cancelled, because waiting does not touch the
// registry; the entry goes when the execution is resolved or removed.
bool InteractionRegistry::is_pending(const std::string& execution_id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_executions_.contains(execution_id);
}

std::optional<std::string> InteractionRegistry::message_of(const std::string& execution_id) const {
  std::lock_guard lock(execution_messages_mutex_);
  auto it = execution_messages_.find(execution_id);
  if (it == execution_messages_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so the caller can go through it without the lock while executions come and go.
std::set<std::string> InteractionRegistry::executions_of_message(const std::string& message_id) const {
  std::lock_guard lock(message_executions_mutex_);
  auto it = message_executions_.find(message_id);
  if (it == message_executions_.end()) return {};
  return it->second;
}

std::shared_ptr<InteractionRegistry> legacy_interaction_registry() {
  // A function-local static is created once, and concurrent first callers
  // wait for that creation.
  static const std::shared_ptr<InteractionRegistry> registry = std::make_shared<InteractionRegistry>();
  return registry;
}

}  // namespace zarvo::runtime::executor
