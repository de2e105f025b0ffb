/*
 * Drives ReplicateImageProvider against a local fake server, from the create request through the
 * status polls to a list of images or an error. The fixture holds the server, the cancellation
 * token and the recorded events, and points the base URL at the server before a provider is built.
 * Answers set with on keep serving their path, while enqueued ones are used once each in order,
 * which is how a prediction moves from starting to succeeded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/image_generation/generate_image.h"
#include "commands/image_generation/replicate_image_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::image_generation {
namespace {

using json::Json;
using namespace std::chrono_literals;

providers::ProviderConfig make_config(std::string model) {
  providers::ProviderConfig config;
  config.model = std::move(model);
  config.apikey = "r8_key";
  return config;
}

class ReplicateImages : public ::testing::Test {
 protected:
  static constexpr const char* create_path = "/v1/models/black-forest-labs/flux-1.1-pro/predictions";
  testing::FakeHttpServer server;
  // Members are initialised in declaration order, so the server must stay above this line, which
  // asks it for its address.
  testing::ScopedEnv base{"ZARVO_REPLICATE_BASE_URL", server.base_url()};
  net::HttpClient http;
  providers::ProviderConfig config = make_config("black-forest-labs/flux-1.1-pro");
  std::vector<std::pair<std::string, Json>> events;
  // Captures this and writes to the fixture's events, so it must not be used after the fixture is
  // gone.
  EventSink sink = [this](std::string_view name, const Json& payload) { events.emplace_back(name, payload); };
  framework::CancellationToken cancel;

  // The image parameters travel as the single message of a provider request.
  providers::ProviderRequest request(Json params) {
    providers::ProviderRequest r;
    r.messages.push_back(std::move(params));
    return r;
  }
  // This create answer already says succeeded but carries no output. The tests still expect
  // polling, so it is the answers at the status URL that decide how the prediction ended.
  std::string created(const std::string& status_url) {
    return Json{{"id", "p1"}, {"status", "succeeded"}, {"urls", {{"get", status_url}}}}.dump();
  }
};

TEST_F(ReplicateImages, CreatesOnTheModelsPathAndPollsToTheResult) {
  server.on(create_path, testing::ScriptedResponse::json(201, created(server.url("/v1/predictions/p1"))));
  server.enqueue("/v1/predictions/p1", testing::ScriptedResponse::json(200, R"({"status":"starting"})"));
  server.enqueue("/v1/predictions/p1", testing::ScriptedResponse::json(200, R"({"status":"processing"})"));
  // The null between the two images is skipped, so the result is a and b with no gap.
  server.enqueue("/v1/predictions/p1",
                 testing::ScriptedResponse::json(200, R"({"status":"succeeded","output":["a",null,"b"]})"));
  ReplicateImageProvider provider(http, config, 1ms);
  // The seed is 2^32 + 1, which is cut to its low 32 bits and sent as 1. The raw value is text and
  // is left out of the input, while safety_tolerance and output_format are filled in though the
  // caller gave neither.
  auto result = provider.generate(request({{"prompt", "a cat"}, {"seed", 4294967297LL}, {"raw", "yes"}}), sink, cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"a", "b"}));
  auto sent = server.requests();
  // One create request and three polls, so index 0 is the create call and index 3 the last poll.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].json_body(),
            Json({{"input", {{"prompt", "a cat"}, {"seed", 1}, {"safety_tolerance", 2}, {"output_format", "jpg"}}}}));
  EXPECT_EQ(sent[0].header("prefer"), "wait");
  EXPECT_EQ(sent[3].method, "GET");
  EXPECT_EQ(sent[3].header("authorization"), "Bearer r8_key");
  // Two unfinished polls give one progress event, not one each, and the result event then repeats
  // the returned list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "replicate-image-progress");
  EXPECT_EQ(events[1], std::make_pair(std::string("replicate-image-result"), Json{{"images", {"a", "b"}}}));
}

TEST_F(ReplicateImages, FailuresAndRefusals) {
  struct Case {
    std::string name;
    std::string model;
    // Answers for the status path, in order; empty where the call must fail before it polls.
    std::vector<testing::ScriptedResponse> polls;
    std::string create_body;  // empty: the normal creating answer
    int create_status = 201;
    std::string error;
  };
  // Status requests carry the API key, so a status URL on another host is refused instead of
  // followed. A null output and an empty list get different messages, since the empty list is
  // reported as a declined prompt. A bare name that is not a known one is refused with a hint
  // about the owner/model form.
  const Case cases[] = {
      {"api error", config.model, {}, "bad input", 422, "API error: bad input"},
      {"no url", config.model, {}, R"({"id":"p1"})", 201, "No prediction URL found"},
      {"foreign status url", config.model, {}, created("https://elsewhere.example/v1/predictions/p1"), 201,
       "Prediction status URL is outside the Replicate API: https://elsewhere.example/v1/predictions/p1"},
      {"failed", config.model, {testing::ScriptedResponse::json(200, R"({"status":"failed","error":"nsfw"})")}, "", 201,
       "Prediction failed: nsfw"},
      {"canceled", config.model, {testing::ScriptedResponse::json(200, R"({"status":"canceled"})")}, "", 201,
       "Prediction was canceled"},
      {"not a prediction", config.model, {testing::ScriptedResponse::json(404, R"({"detail":"gone"})")}, "", 201,
       "Invalid status response"},
      {"no output", config.model, {testing::ScriptedResponse::json(200, R"({"status":"succeeded","output":null})")}, "",
       201, "No valid output found in response"},
      {"empty output", config.model, {testing::ScriptedResponse::json(200, R"({"status":"succeeded","output":[]})")},
       "", 201, "Replicate returned no images: the model declined the prompt"},
      {"unknown bare name", "my-model", {}, "", 201,
       "Replicate model must be named owner/model, for example black-forest-labs/flux-1.1-pro: my-model"},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with no queued answers and a request count of zero. The
    // base URL must be moved to it before the provider is built, or the call would go to the
    // fixture's server.
    testing::FakeHttpServer fresh;
    testing::ScopedEnv base_here{"ZARVO_REPLICATE_BASE_URL", fresh.base_url()};
    std::string status_url = fresh.url("/v1/predictions/p1");
    fresh.on(create_path, testing::ScriptedResponse::json(c.create_status, c.create_body.empty() ? created(status_url)
                                                                                                 : c.create_body));
    for (const auto& poll : c.polls) fresh.enqueue("/v1/predictions/p1", poll);
    providers::ProviderConfig cfg = make_config(c.model);
    events.clear();
    ReplicateImageProvider provider(http, cfg, 1ms);
    auto result = provider.generate(request({{"prompt", "x"}}), sink, cancel);
    // Stops the test on an unexpected success, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    if (c.name == "foreign status url") {
      EXPECT_EQ(fresh.request_count(), 1u);  // no status request followed
    }
  }
}

TEST_F(ReplicateImages, BareFluxNamesGoToTheirOwner) {
  // Only the path with the owner added is served, so the call can succeed only if flux-pro was
  // expanded to black-forest-labs/flux-pro.
  server.on("/v1/models/black-forest-labs/flux-pro/predictions",
            testing::ScriptedResponse::json(201, created(server.url("/v1/predictions/p1"))));
  // The output here is one string, not a list, and must come back as a list of one.
  server.on("/v1/predictions/p1", testing::ScriptedResponse::json(200, R"({"status":"succeeded","output":"img"})"));
  providers::ProviderConfig cfg = make_config("flux-pro");
  ReplicateImageProvider provider(http, cfg, 1ms);
  auto result = provider.generate(request({{"prompt", "x"}}), sink, cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::vector<std::string>{"img"});
}

TEST_F(ReplicateImages, TimesOutAfterSixtyAttemptsAndStopsWhenCancelled) {
  server.on(create_path, testing::ScriptedResponse::json(201, created(server.url("/v1/predictions/p1"))));
  server.on("/v1/predictions/p1", testing::ScriptedResponse::json(200, R"({"status":"processing"})"));
  // With no pause, the full run of attempts against an answer that stays at processing ends
  // quickly.
  ReplicateImageProvider quick(http, config, 0ms);
  EXPECT_EQ(quick.generate(request({{"prompt", "x"}}), sink, cancel).error(), "Prediction timed out");
  // One create request plus one status request for each attempt, with none sent after the limit.
  EXPECT_EQ(server.request_count(), 1u + REPLICATE_POLL_ATTEMPTS);

  // A cancel during the pause ends the call at once with a cancellation error.
  ReplicateImageProvider slow(http, config, 30s);
  // The token is cancelled from a second thread because generate blocks this one; the 300 ms give
  // the call time to reach its pause.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = slow.generate(request({{"prompt", "x"}}), sink, cancel);
  // The thread uses the fixture's token and must be joined before it goes out of scope, since
  // destroying a joinable thread ends the program.
  canceller.join();
  // Ten seconds is well above the 300 ms delay but below a single 30 s pause, so passing shows
  // that the pause itself was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(result.error(), IMAGE_GENERATION_CANCELLED);
  // The token stays cancelled, so a later call with it gives the same error.
  EXPECT_EQ(slow.generate(request({{"prompt", "x"}}), sink, cancel).error(), IMAGE_GENERATION_CANCELLED);
}

}  // namespace
}  // namespace zarvo::image_generation
