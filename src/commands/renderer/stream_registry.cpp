/*
 * Keeps two maps in step under one mutex: the sessions by session id, and the session id each
 * message id last named. A lookup by message goes through both maps, and the shared pointers
 * handed out keep a session alive after its removal.
 */
#include "commands/renderer/stream_registry.h"

#include "commands/renderer/stream_session.h"

namespace zarvo::commands::renderer {

void StreamRegistry::register_session(const std::shared_ptr<StreamSession>& session) {
  std::lock_guard lock(mutex_);
  // If "m1" names "s1" and then "s2" registers with "m1", both sessions can still be found by
  // session id, but "m1" leads to "s2".
  message_index_[session->message_id] = session->session_id;
  sessions_[session->session_id] = session;
}

std::shared_ptr<StreamSession> StreamRegistry::find_by_message(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  auto index = message_index_.find(message_id);
  if (index == message_index_.end()) return nullptr;
  auto it = sessions_.find(index->second);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamSession> StreamRegistry::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamSession> StreamRegistry::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  // Taken out before the erase drops the map's pointer: the message id is still read below.
  auto session = std::move(it->second);
  sessions_.erase(it);
  auto index = message_index_.find(session->message_id);
  if (index != message_index_.end() && index->second == session_id) message_index_.erase(index);
  return session;
}

}  // namespace zarvo::commands::renderer
