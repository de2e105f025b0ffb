#pragma once
// The streaming assistant message of a Codex turn: the app-server's
// notifications (agent text, reasoning, plans, file changes, commands) and
// pending approvals become blocks of the turn's streaming output item, written
// after every change. Once the turn closes it, nothing changes any more.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/streaming/streaming_blocks.h"

namespace zarvo::runtime::executor {

using CodexSync = std::function<std::expected<std::optional<std::string>, std::string>(
    const std::optional<std::string>& item_id, const std::vector<streaming::StreamingBlock>& blocks)>;

// The command of a request or item ("command", "cmd", "commandLine",
// "command_line", looked for again inside "item").
std::optional<std::string> codex_command_text(const json::Json& params);
json::Json codex_command_arguments(const json::Json& params, const std::string& command);

class CodexStreamOutput {
 public:
  // `sync` writes the blocks as the streaming output item and answers its id.
  explicit CodexStreamOutput(CodexSync sync) : sync_(std::move(sync)) {}

  std::expected<void, std::string> handle_notification(const json::Json& message);
  std::expected<void, std::string> complete_file_changes();
  // The approval as a tool interaction awaiting confirmation, with the wait's
  // buttons.
  std::expected<void, std::string> show_approval(std::string_view method, const json::Json& params,
                                                 const std::string& wait_id, const std::string& identity,
                                                 const std::string& title);
  // Restores the blocks a resumed turn left in its streaming output item.
  void hydrate(std::string item_id, const json::Json& content);
  // Stops every later change; the final snapshot is taken after this.
  void close();

  std::optional<std::string> item_id() const;
  std::vector<streaming::StreamingBlock> blocks() const;
  std::int64_t next_block_sequence() const;

 private:
  // Applies `change` unless closed, then writes the blocks outside the lock.
  std::expected<void, std::string> update(bool pause_text, const std::function<void(streaming::BlockList&)>& change);

  mutable std::mutex mutex_;
  streaming::BlockList list_;
  // The text block of each agent message item, by item id, as the block's
  // order number: a retried stream sends an item's text again, and its
  // completion sends the whole text once more.
  std::map<std::string, std::int64_t> text_blocks_;
  std::optional<std::string> item_id_;
  bool closed_ = false;
  std::uint64_t changes_ = 0;
  CodexSync sync_;
};

}  // namespace zarvo::runtime::executor
