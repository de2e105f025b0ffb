#include "framework/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "json/json.h"

namespace zarvo::framework {

namespace {

// The folder of the lock and the socket. Without $XDG_RUNTIME_DIR it is a
// folder of ours under the shared temporary folder, which anyone can write to:
// another user could have made it first, or put a link there. Use it only when
// it is a real folder that this user owns and nobody else can enter.
std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::filesystem::path(dir);
  auto fallback = resolve_runtime_dir();
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", fallback.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(fallback.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("cannot inspect {}: {}", fallback.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("refusing {}: it must be a folder owned by this user with mode 0700",
                                       fallback.string()));
  }
  return fallback;
}

// How long a connected client may take to send its hand-over.
constexpr int kHandOverSeconds = 2;
// How long the listener waits to take a connection again once there was no
// descriptor for it.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// FNV-1a: a short stable key for the data folder, to keep socket paths short.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path socket_in(const std::filesystem::path& dir, const std::filesystem::path& data_dir) {
  return dir / fmt::format("zarvo-{:016x}.sock", fnv1a(data_dir.native()));
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& data_dir) {
  auto dir = runtime_dir();
  return dir ? socket_in(*dir, data_dir) : std::filesystem::path();
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& data_dir, const std::vector<std::string>& args, const std::string& cwd,
    Callback callback) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  auto sock = socket_in(*dir, data_dir);
  auto lock_path = sock;
  lock_path.replace_extension(".lock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    // Another instance runs: hand over. It may still be binding its socket.
    json::Json message = {{"args", args}, {"cwd", cwd}};
    std::string payload = json::dump(message);
    sockaddr_un addr;
    if (!fill_address(addr, sock)) return std::unexpected(std::string("socket path too long"));
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bool sent = send_all(fd, payload);
        ::close(fd);
        if (sent) return std::unique_ptr<SingleInstance>();
      } else if (fd >= 0) {
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected(std::string("another instance holds the lock but does not answer"));
  }

  // A second process given another runtime folder finds no lock above; the
  // data folder's own lock still keeps it from working beside this one.
  std::error_code made;
  std::filesystem::create_directories(data_dir, made);
  const auto data_lock_path = data_dir / ".instance.lock";
  // A data folder that cannot hold the file is left to the start-up steps
  // that open it, which name what is wrong with it.
  int data_lock_fd = ::open(data_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (data_lock_fd >= 0 && ::flock(data_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(data_lock_fd);
    ::close(lock_fd);
    return std::unexpected(
        fmt::format("another Zarvo process is already using the data folder {}", data_dir.string()));
  }

  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->lock_fd_ = lock_fd;
  guard->data_lock_fd_ = data_lock_fd;
  guard->socket_path_ = sock;
  guard->callback_ = std::move(callback);
  ::unlink(sock.c_str());  // a stale socket of an instance that died
  sockaddr_un addr;
  if (!fill_address(addr, sock)) return std::unexpected(std::string("socket path too long"));
  guard->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (guard->listen_fd_ < 0 || ::bind(guard->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(guard->listen_fd_, 8) != 0) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", sock.string(), std::strerror(errno)));
  }
  ::chmod(sock.c_str(), 0600);
  guard->acceptor_ = std::make_unique<std::thread>([g = guard.get()] { g->serve(); });
  return guard;
}

void SingleInstance::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // No descriptor or memory for the connection just now: it waits in
      // the queue until there is, rather than this listener giving up on
      // every launch still to come.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptRetry);
        continue;
      }
      return;  // the listening socket was closed
    }
    // Only this user's own launches may hand over, and a client that sends
    // nothing is dropped after a moment rather than blocking the next one.
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    timeval limit{kHandOverSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandOverSeconds);
    std::string data;
    char buf[4096];
    ssize_t n;
    bool complete = false;
    while (data.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
      n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      complete = n == 0;  // end of the message; a time-out or error drops it
      break;
    }
    ::close(fd);
    if (!complete) continue;
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object()) continue;
    SecondLaunch launch;
    if (auto it = parsed->find("args"); it != parsed->end() && it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) launch.args.push_back(a.get<std::string>());
      }
    }
    if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) launch.cwd = it->get<std::string>();
    if (callback_) callback_(std::move(launch));
  }
}

SingleInstance::~SingleInstance() {
  stopping_.store(true);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }
  if (acceptor_ && acceptor_->joinable()) acceptor_->join();
  ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (data_lock_fd_ >= 0) ::close(data_lock_fd_);
}

}  // namespace zarvo::framework
