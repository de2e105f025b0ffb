#pragma once
// The adapter interface every language-model service is reached through, and
// the value a successful call resolves to.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/agent/providers/content_part.h"
#include "commands/agent/providers/provider_error.h"
#include "commands/agent/providers/provider_records.h"
#include "commands/agent/providers/stream_events.h"
#include "framework/app_handle.h"
#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::providers {

struct ProviderResponse {
  enum class Form : std::uint8_t { Text = 0, ToolCalls = 1 };
  Form form = Form::Text;
  std::vector<ContentPart> parts;  // Text: text parts only; ToolCalls: optional Text, then ToolCall parts

  static ProviderResponse text(std::string text) { return {Form::Text, {TextPart{std::move(text), std::nullopt}}}; }
  bool has_tool_calls() const { return form == Form::ToolCalls; }
};

// A failed call: the text the caller reports, and the classified error when
// the failure came from the provider (absent for local failures).
struct ProviderFailure {
  std::string message;
  std::optional<ProviderError> error;

  ProviderFailure() = default;
  ProviderFailure(std::string text) : message(std::move(text)) {}  // NOLINT: plain local failures
  ProviderFailure(ProviderError e) : message(e.message), error(std::move(e)) {}  // NOLINT
};

using ProviderResult = std::expected<ProviderResponse, ProviderFailure>;

// `text` with every secret the developer log would mask masked the same way.
// Provider error texts pass here on their way out of the provider layer.
std::string redact_provider_text(std::string_view text);

// The prepared HTTP request of an adapter.
struct PreparedRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  json::Json body;
  ProviderCallConfig config;
};

// A call that has not started: nothing is sent until `await` runs it on the
// caller's thread. Dropping it abandons the call.
class PendingProviderCall {
 public:
  explicit PendingProviderCall(std::move_only_function<ProviderResult()> run) : run_(std::move(run)) {}
  // A failure's texts come back with secrets masked: providers echo keys in
  // their error bodies, and these texts reach the page and the logs.
  ProviderResult await() &&;

 private:
  std::move_only_function<ProviderResult()> run_;
};

struct ProviderCapabilities {
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
};

// Adapters are stateless; one shared instance each serves every call.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual std::uint8_t kind() const = 0;
  // Never fails: an adapter that cannot build the body returns its fallback.
  virtual PreparedRequest build_request(const ProviderCallConfig& config) const = 0;
  virtual bool supports_streaming() const { return true; }
  virtual ProviderCapabilities capabilities() const = 0;
  // `app` must outlive the pending call. The token is the one registered for
  // this request; the callback may be absent.
  virtual PendingProviderCall execute(ProviderCallConfig config, const framework::AppHandle& app,
                                      framework::CancellationToken cancel, StreamEventCallback on_event) const = 0;
};

}  // namespace zarvo::providers
