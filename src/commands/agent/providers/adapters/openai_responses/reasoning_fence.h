#pragma once
// The model's reasoning shown in the page's text stream as one fenced block
// per stretch of reasoning ("```block:reasoning|Thinking|<id>" ... "```").
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"

namespace zarvo::providers::openai_responses {

class ReasoningFence {
 public:
  // Opens a block unless one is open; the block id is made once per call.
  std::expected<void, std::string> open(const framework::AppHandle& app, std::string_view request_id);
  // Sends a non-empty reasoning text as it stands.
  std::expected<void, std::string> push(const framework::AppHandle& app, std::string_view request_id,
                                        std::string_view text);
  // Closes an open block; nothing when none is open.
  std::expected<void, std::string> close(const framework::AppHandle& app, std::string_view request_id);

  bool is_open() const { return open_; }
  const std::optional<std::string>& block_id() const { return block_id_; }

 private:
  std::optional<std::string> block_id_;
  bool open_ = false;
};

}  // namespace zarvo::providers::openai_responses
