#pragma once
// One running instance per application data folder: a lock file and a Unix
// socket under $XDG_RUNTIME_DIR, and a lock file in the data folder itself
// (held for the process's life). A second launch hands its arguments and
// working folder to the first over the socket and then exits; one that finds
// only the data folder locked is refused.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace zarvo::framework {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // Becomes the running instance (a guard to keep for the process's life), or
  // hands `args` and `cwd` to the running one and returns null.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& data_dir,
                                                                           const std::vector<std::string>& args,
                                                                           const std::string& cwd, Callback callback);
  ~SingleInstance();

  // The socket path used for `data_dir` (exposed for tests).
  static std::filesystem::path socket_path(const std::filesystem::path& data_dir);

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int data_lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  Callback callback_;
  std::unique_ptr<std::thread> acceptor_;
  std::atomic<bool> stopping_{false};  // set before the listening socket is shut
};

}  // namespace zarvo::framework
