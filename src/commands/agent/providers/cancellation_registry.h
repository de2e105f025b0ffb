#pragma once
// The process-wide registry of cancellation tokens of provider, image,
// embedding, speech and MCP calls: a key names a running request so that a
// cancel command can stop it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/cancellation.h"

namespace zarvo::providers {

// Kind tags of the request families.
inline constexpr std::uint64_t cancel_kind_chat_completion = 0;
inline constexpr std::uint64_t cancel_kind_embeddings = 2;
inline constexpr std::uint64_t cancel_kind_tool_call = 3;
inline constexpr std::uint64_t cancel_kind_remote_request = 5;
inline constexpr std::uint64_t cancel_kind_image_generation = 6;
inline constexpr std::uint64_t cancel_kind_speech = 7;

struct CancellationKey {
  std::uint64_t kind = 0;
  std::string text;
  bool operator==(const CancellationKey&) const = default;
};

// The key of a chat completion: its conversation id, or its request id when
// it has none.
CancellationKey chat_completion_cancellation_key(std::optional<std::string_view> conversation_id,
                                                 std::string_view request_id);

class CancellationRegistry {
 public:
  // The process-wide registry, created on first use.
  static CancellationRegistry& global();

  // A new token stored under `key`. A token already there is replaced (not
  // cancelled): a later cancel reaches the newest request.
  framework::CancellationToken register_token(const CancellationKey& key);

  // Cancels the token stored under `key`; the entry stays. False when none.
  bool cancel(const CancellationKey& key) const;

  // Removes the entry only when it still holds `token`: a request that ends
  // must not drop the token of a newer request registered under the same key.
  void remove(const CancellationKey& key, const framework::CancellationToken& token);

  bool contains(const CancellationKey& key) const;

 private:
  struct KeyHash {
    std::size_t operator()(const CancellationKey& key) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<CancellationKey, framework::CancellationToken, KeyHash> tokens;
  };
  static constexpr std::size_t shard_count = 16;
  Shard& shard_of(const CancellationKey& key) const;
  mutable std::array<Shard, shard_count> shards_;
};

framework::CancellationToken register_cancellation_token(CancellationRegistry& registry, const CancellationKey& key);

// Registers on construction and removes its own token on destruction.
class CancellationRegistration {
 public:
  CancellationRegistration(CancellationRegistry& registry, CancellationKey key);
  ~CancellationRegistration();
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  const framework::CancellationToken& token() const { return token_; }

 private:
  CancellationRegistry& registry_;
  CancellationKey key_;
  framework::CancellationToken token_;
};

}  // namespace zarvo::providers
