#pragma once
// Managed state of the markdown stream commands: the live stream sessions.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarvo::commands::renderer {

struct StreamSession;  // defined by the streaming renderer

class StreamRegistry {
 public:
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StreamSession>> sessions_;
};

}  // namespace zarvo::commands::renderer
