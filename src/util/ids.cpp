#include "util/ids.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>

namespace zarvo::util {

namespace {

// Random bytes are drawn from the generator a few dozen ids at a time: one
// draw per id cost more than the rest of a streamed delta's bookkeeping
// (the generator's locks and its fork check, for 16 bytes). A child made by
// fork must never hand out the bytes its parent will use, so a fork discards
// every thread's unused bytes.
std::atomic<std::uint64_t> fork_generation{0};
void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  static constexpr std::size_t ID_BYTES = 16;
  std::array<std::uint8_t, ID_BYTES * 32> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  void refill(std::uint64_t now_generation) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      thread_local std::mt19937_64 fallback{std::random_device{}()};
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(fallback());
    }
    used = 0;
    generation = now_generation;
  }

  void take(std::uint8_t* out) {
    static const bool registered = (::pthread_atfork(nullptr, nullptr, after_fork_in_child), true);
    (void)registered;
    const auto now_generation = fork_generation.load(std::memory_order_relaxed);
    if (used == bytes.size() || generation != now_generation) refill(now_generation);
    std::memcpy(out, bytes.data() + used, ID_BYTES);
    std::memset(bytes.data() + used, 0, ID_BYTES);  // handed out once, not kept
    used += ID_BYTES;
  }
};

}  // namespace

std::string new_uuid_v4() {
  thread_local RandomPool pool;
  std::array<std::uint8_t, RandomPool::ID_BYTES> b{};
  pool.take(b.data());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphen already there
    out[at++] = HEX[b[i] >> 4];
    out[at++] = HEX[b[i] & 0x0F];
  }
  return out;
}

}  // namespace zarvo::util
