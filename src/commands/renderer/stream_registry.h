#pragma once
// Managed state of the markdown stream commands: the live stream sessions,
// by session id and by the message id the client gave.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo::commands::renderer {

struct StreamSession;  // stream_session.h

class StreamRegistry {
 public:
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  // The message id now names this session (a newer session takes it over).
  void register_session(const std::shared_ptr<StreamSession>& session);
  std::shared_ptr<StreamSession> find_by_message(const std::string& message_id) const;
  std::shared_ptr<StreamSession> find(const std::string& session_id) const;
  // Removes the session; its message index entry goes only when it still names
  // this session, so removing an older session keeps a newer one findable.
  std::shared_ptr<StreamSession> remove(const std::string& session_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StreamSession>> sessions_;
  std::map<std::string, std::string> message_index_;
};

}  // namespace zarvo::commands::renderer
