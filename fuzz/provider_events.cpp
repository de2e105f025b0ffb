// The streaming adapters' event handlers on arbitrary event data: each line of
// the input is one event's data, served as an event stream from a loopback
// server to all seven adapters. No input may crash a handler or leave the
// call without an answer or an error; deep JSON must be refused, not recursed.
// Before that, each pair of neighbouring lines goes through the mending of
// surrogate escapes the stream driver applies, which must leave nothing the
// JSON parse refuses for a surrogate and never change data that parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/agent/providers/registry/provider_registry.h"
#include "commands/agent/providers/surrogate_escapes.h"
#include "framework/app_handle.h"
#include "framework/async_runtime.h"
#include "framework/event_loop.h"
#include "framework/managed_state.h"
#include "framework/windows.h"
#include "support/fake_http_server.h"

namespace {

namespace p = zarvo::providers;
using zarvo::testing::BodyPiece;
using zarvo::testing::FakeHttpServer;
using zarvo::testing::ScriptedResponse;

struct World {
  FakeHttpServer server;
  zarvo::framework::ManagedState state;
  zarvo::framework::AsyncRuntime runtime{1, 1};
  zarvo::framework::EventLoop loop;
  zarvo::framework::WindowRegistry windows;
  zarvo::framework::AppHandle app{{"zarvo-fuzz", "Zarvo", "0"}, state, runtime, loop, windows};

  World() {
    for (const char* name : {"ZARVO_OPENAI_BASE_URL", "ZARVO_XAI_BASE_URL", "ZARVO_GROQ_BASE_URL",
                             "ZARVO_ANTHROPIC_BASE_URL", "ZARVO_GEMINI_BASE_URL", "ZARVO_OPENROUTER_BASE_URL"})
      ::setenv(name, server.base_url().c_str(), 1);
    app.listen([](std::string_view, std::string_view) {});
  }
};

World& world() {
  static World* w = new World();  // lives for the whole run; never torn down under the fuzzer
  return *w;
}

struct Target {
  p::AdapterId id;
  const char* model;
  bool custom_base;  // reaches the server through the call's base URL
};

constexpr Target targets[] = {
    {p::AdapterId::OpenAI, "openai:gpt-4.1", false},
    {p::AdapterId::XAI, "xai:grok-4", false},
    {p::AdapterId::Groq, "groq:llama-3.3", false},
    {p::AdapterId::Anthropic, "anthropic:claude-sonnet-4-5", false},
    {p::AdapterId::Gemini, "google:gemini-2.5-flash", false},
    {p::AdapterId::OpenRouter, "openrouter:deepseek/deepseek-r1", false},
    {p::AdapterId::OpenAICompat, "custom:local-model", true},
};

bool refused_for_a_surrogate(const std::string& data) {
  auto parsed = zarvo::json::parse(data);
  if (parsed) return false;
  // The reason comes before the echo of the text read, which may say anything.
  std::string_view reason(parsed.error());
  reason = reason.substr(0, reason.find("; last read:"));
  return reason.find("surrogate") != std::string_view::npos;
}

// The driver's steps on two neighbouring events, checked.
void mend(std::string_view earlier, std::string_view later) {
  std::string a(earlier), b(later);
  p::join_split_surrogates(a, b);
  if (a.size() + b.size() != earlier.size() + later.size()) std::abort();  // halves move, nothing else
  for (auto [mended, original] : {std::pair{&a, earlier}, std::pair{&b, later}}) {
    std::string once = *mended;
    p::replace_lone_surrogates(*mended);
    if (mended->size() != once.size() || p::ends_with_split_surrogate(*mended)) std::abort();
    std::string twice = *mended;
    p::replace_lone_surrogates(twice);
    if (twice != *mended || refused_for_a_surrogate(*mended)) std::abort();
    // Data the parse reads as it stands holds no lone half and stays as it is
    // (the parse stops at a NUL byte, so only data without one is compared).
    std::string alone(original);
    p::replace_lone_surrogates(alone);
    if (original.find('\0') == std::string_view::npos && zarvo::json::parse(original) && alone != original)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string body;
  std::string_view previous;
  while (!input.empty()) {
    auto newline = input.find('\n');
    auto line = input.substr(0, newline);
    body += "data: ";
    body += line;
    body += "\n\n";
    mend(previous, line);
    previous = line;
    if (newline == std::string_view::npos) break;
    input.remove_prefix(newline + 1);
  }
  auto& w = world();
  auto response = ScriptedResponse::sse_raw({BodyPiece{std::chrono::milliseconds(0), body}});
  for (const char* path : {"/v1/responses", "/openai/v1/chat/completions", "/v1/messages", "/v1beta/interactions",
                           "/api/v1/chat/completions", "/v1/chat/completions"})
    w.server.on(path, response);
  for (const auto& target : targets) {
    p::ProviderCallConfig config;
    config.model = target.model;
    config.request_id = "fuzz";
    config.api_key = "k";
    config.stream = true;
    config.messages = {p::ChatMessage{p::ChatRole::User, {p::TextPart{"hi", std::nullopt}}}};
    if (target.custom_base) {
      config.options = p::ModelSettings{};
      config.options->base_url = w.server.base_url();
    }
    auto result = p::adapter(target.id).execute(config, w.app, {}, nullptr).await();
    // Either an answer or a failure with a text: never an empty failure.
    if (!result && result.error().message.empty()) std::abort();
  }
  return 0;
}
