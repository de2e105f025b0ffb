#include "framework/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "json/json.h"

namespace zarvo::framework {

namespace {

std::filesystem::path runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return dir;
  auto fallback = std::filesystem::temp_directory_path() / fmt::format("zarvo-{}", ::getuid());
  std::error_code ec;
  std::filesystem::create_directories(fallback, ec);
  ::chmod(fallback.c_str(), 0700);
  return fallback;
}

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

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& data_dir) {
  return runtime_dir() / fmt::format("zarvo-{:016x}.sock", fnv1a(data_dir.native()));
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& data_dir, const std::vector<std::string>& args, const std::string& cwd,
    Callback callback) {
  auto sock = socket_path(data_dir);
  auto lock_path = sock;
  lock_path.replace_extension(".lock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->lock_fd_ = lock_fd;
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
      if (errno == EINTR) continue;
      return;  // the listening socket was closed
    }
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && data.size() < (1u << 20)) data.append(buf, n);
    ::close(fd);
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
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
  }
  if (acceptor_ && acceptor_->joinable()) acceptor_->join();
  ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zarvo::framework
