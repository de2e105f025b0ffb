/*
 * Starts the app-server child, hands each response to the request that waits for it and passes the
 * other messages to the subscribers. A request registers a Pending under its id, sends, and sleeps
 * on answered_ until on_line or on_closed fills in the outcome or its time runs out. The
 * app-server's own requests are also kept in asked_ until respond answers them. mutex_ guards the
 * maps, the subscriber list and closed_; lines are sent and messages pushed with it released.
 */
#include "runtime/executor/codex_process_client.h"

#include <fmt/format.h>

#include "json/members.h"

namespace zarvo::runtime::executor {

namespace {
// Bounds asked_: the insert that makes 1025 entries drops the one with the lowest id, which is
// first in the map.
constexpr std::size_t MAX_UNANSWERED_REQUESTS = 1024;
}  // namespace

std::expected<std::unique_ptr<CodexProcessClient>, std::string> CodexProcessClient::start(
    const mcp::StdioCommand& command, std::chrono::milliseconds request_timeout) {
  auto transport = mcp::StdioTransport::spawn(command);
  if (!transport) return std::unexpected(transport.error());
  // The constructor is private, so make_unique cannot be used.
  std::unique_ptr<CodexProcessClient> client(new CodexProcessClient(request_timeout));
  client->transport_ = std::move(*transport);
  // The callbacks keep this plain pointer, which stays valid when the unique_ptr is moved. Reading
  // has to start before "initialize" is sent, because its response arrives through on_line.
  auto* self = client.get();
  client->transport_->start_reading([self](std::string line) { self->on_line(std::move(line)); },
                                    [self](std::string reason) { self->on_closed(reason); });
  auto initialized =
      client->request("initialize", {{"clientInfo", {{"name", "zarvo"}, {"title", "Zarvo"}, {"version", "1"}}}});
  if (!initialized) return std::unexpected(initialized.error());
  if (auto sent = client->transport_->send(json::dump({{"method", "initialized"}, {"params", json::Json::object()}}));
      !sent) {
    return std::unexpected(sent.error());
  }
  return client;
}

CodexProcessClient::~CodexProcessClient() {
  // Closed before mutex_ is taken, since on_line and on_closed lock the same mutex.
  if (transport_) transport_->close();
  std::lock_guard lock(mutex_);
  for (auto& weak : subscribers_) {
    if (auto subscription = weak.lock()) subscription->close("Codex client stopped");
  }
}

// Taking shared pointers under the lock keeps each subscription alive through its push, which runs
// after the lock is released. Expired subscribers are removed here.
void CodexProcessClient::broadcast(const json::Json& message) {
  std::vector<std::shared_ptr<CodexSubscription>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (auto& weak : subscribers_) {
      if (auto subscription = weak.lock()) live.push_back(std::move(subscription));
    }
  }
  for (auto& subscription : live) subscription->push(message);
}

void CodexProcessClient::on_line(std::string line) {
  // The parse bounds the depth of what the app-server sends; a line that
  // does not read as JSON is skipped.
  auto message = json::parse(line);
  if (!message || !message->is_object()) return;
  // The app-server's requests carry an id too, so the missing "method" is what marks a response:
  // {"id":4,"result":{}} ends our request 4, while an id 4 with a method is a question to us.
  const bool response = message->contains("id") && !message->contains("method");
  if (!response) {
    // Recorded before the broadcast, so a subscriber that reacts at once already finds the request
    // in awaits_answer.
    if (auto id = json::member_int64(*message, "id")) {
      std::lock_guard lock(mutex_);
      asked_.insert_or_assign(*id, message->value("params", json::Json()));
      // Requests nobody answers (their run was cancelled) are forgotten
      // oldest first rather than kept for the life of the app-server.
      if (asked_.size() > MAX_UNANSWERED_REQUESTS) asked_.erase(asked_.begin());
    }
    broadcast(*message);
    return;
  }
  auto id = json::member_int64(*message, "id");
  if (!id) return;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(*id);
  // A response that comes after its request timed out finds no entry and is dropped.
  if (it == pending_.end()) return;
  if (auto error = message->find("error"); error != message->end() && !error->is_null()) {
    it->second->outcome = std::unexpected(error->is_object() && error->contains("message") && (*error)["message"].is_string()
                                              ? (*error)["message"].get<std::string>()
                                              : json::dump(*error));
  } else {
    it->second->outcome = message->value("result", json::Json());
  }
  answered_.notify_all();
}

// closed_ is set under the same lock that fails the pending requests: a request is either
// registered already and failed here, or sees closed_ and returns at once. An outcome that has
// arrived is kept.
void CodexProcessClient::on_closed(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    closed_ = reason;
    for (auto& [id, pending] : pending_) {
      if (!pending->outcome) pending->outcome = std::unexpected(fmt::format("Codex app-server transport closed: {}", reason));
    }
    answered_.notify_all();
  }
  broadcast({{"method", "zarvo/codex/transportClosed"}, {"params", {{"error", reason}}}});
}

std::expected<json::Json, std::string> CodexProcessClient::request(std::string_view method, const json::Json& params,
                                                                   std::optional<std::chrono::milliseconds> limit) {
  auto pending = std::make_shared<Pending>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(fmt::format("Codex app-server transport closed: {}", *closed_));
    id = next_id_++;
    // Registered before the send, because the response may arrive before send returns.
    pending_[id] = pending;
  }
  auto sent = transport_->send(json::dump({{"id", id}, {"method", method}, {"params", params}}));
  std::unique_lock lock(mutex_);
  // A limit can only shorten the wait: with a 60 second timeout, a limit of 3 seconds waits 3 and
  // one of 90 still waits 60.
  const auto wait = limit ? std::min(*limit, timeout_) : timeout_;
  if (sent) answered_.wait_for(lock, wait, [&] { return pending->outcome.has_value(); });
  pending_.erase(id);
  if (!sent) return std::unexpected(sent.error());
  if (!pending->outcome) return std::unexpected(fmt::format("Codex request `{}` timed out", method));
  return std::move(*pending->outcome);
}

std::expected<void, std::string> CodexProcessClient::respond(std::int64_t request_id, const json::Json& result) {
  {
    std::lock_guard lock(mutex_);
    asked_.erase(request_id);
  }
  return transport_->send(json::dump({{"id", request_id}, {"result", result}}));
}

// The request id must be open, and each of the three keys that `params` holds as a string must
// equal the stored one, so another request with the same number is not mistaken for it. With none
// of the keys given, the id alone decides.
bool CodexProcessClient::awaits_answer(std::int64_t request_id, const json::Json& params) {
  std::lock_guard lock(mutex_);
  auto it = asked_.find(request_id);
  if (it == asked_.end()) return false;
  for (const char* key : {"threadId", "turnId", "itemId"}) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) continue;
    if (!it->second.is_object() || it->second.value(key, json::Json()) != params[key]) return false;
  }
  return true;
}

std::shared_ptr<CodexSubscription> CodexProcessClient::subscribe() {
  auto subscription = std::make_shared<CodexSubscription>();
  std::lock_guard lock(mutex_);
  // A subscription made after the end is closed at once, as no later message would tell its
  // reader.
  if (closed_) subscription->close(*closed_);
  subscribers_.push_back(subscription);
  return subscription;
}

bool CodexProcessClient::closed() {
  std::lock_guard lock(mutex_);
  return closed_.has_value();
}

}  // namespace zarvo::runtime::executor
