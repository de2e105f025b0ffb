/*
 * Tests image generation from the choice of service up to the command a page calls. The first part
 * calls the routing and generation functions directly, with a scripted HTTP server standing for
 * OpenAI and a sink recording events, and covers request bodies, errors, log entries, cancellation
 * and reference images. The later part runs the registered command in an Application, to see which
 * threads it occupies, and through a bridge process, to see its arguments checked and its events
 * delivered. Counting the server's requests is how the tests prove that a refused call sent
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "commands/image_generation/generate_image.h"
#include "commands/image_generation/image_provider.h"
#include "dev_logger/dev_log_test_support.h"
#include "support/crowded_json.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::image_generation {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// The rows fix which signal wins. A "gpt-image-1" model beats a "gemini" hint, while "imagen-4"
// gives way to an "OpenAI" hint, whatever its case; a "replicate" hint does not move it. A key
// starting with "sk-or-v1-" turns on openrouter without changing the kind, but the shorter "sk-or"
// does not, and neither does the full key form when the model is the Replicate one.
TEST(ImageRouting, ModelHintAndKeyFormChooseTheService) {
  struct Case {
    std::string model;
    std::optional<std::string> backend;
    std::string key;
    AiProviderType kind;
    bool openrouter;
  };
  const Case cases[] = {
      {"GPT-Image-1", std::nullopt, "sk-1", AiProviderType::OpenAI, false},
      {"chatgpt-image-latest", std::nullopt, "k", AiProviderType::OpenAI, false},
      {"flux-gemini", std::nullopt, "k", AiProviderType::Gemini, false},
      {"imagen-4", "OpenAI", "k", AiProviderType::OpenAI, false},
      {"imagen-4", "replicate", "k", AiProviderType::Gemini, false},
      {"gpt-image-1", "gemini", "k", AiProviderType::OpenAI, false},
      {"anything", "openrouter", "k", AiProviderType::Gemini, true},
      {"imagen-4", std::nullopt, "sk-or-v1-abc", AiProviderType::Gemini, true},
      {"imagen-4", std::nullopt, "sk-or", AiProviderType::Gemini, false},
      {"black-forest-labs/flux-1.1-pro", std::nullopt, "sk-or-v1-abc", AiProviderType::Replicate, false},
      {"imagen-4", "openai", "sk-or-v1-abc", AiProviderType::OpenAI, true},
      {"dall-e-3", std::nullopt, "k", AiProviderType::OpenAI, false},
  };
  for (const auto& c : cases) {
    auto route = choose_image_route(c.model, c.backend, c.key);
    EXPECT_EQ(route.kind, c.kind) << c.model << " " << c.backend.value_or("-");
    EXPECT_EQ(route.openrouter, c.openrouter) << c.model << " " << c.backend.value_or("-");
  }
  // The kind alone cannot tell a recognised model from the default, as both give OpenAI; the
  // message shows that this name was matched by nothing.
  EXPECT_EQ(choose_image_route("dall-e-3", std::nullopt, "k").message, "🎯 Provider Selection: OpenAI (fallback)");
}

// Records events under a lock, so a sink may be called from another thread. Tests read the vector
// without the lock, which holds only because they do so after generate_image has returned and any
// helper thread is joined.
struct Events {
  std::vector<std::pair<std::string, Json>> seen;
  std::mutex mutex;
  // The returned function keeps a pointer to this object, so the object has to outlive every call
  // given the sink.
  EventSink sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::string(name), payload);
    };
  }
};

// The server comes before the variable holding its address because members are built in
// declaration order.
class OpenAiImages : public ::testing::Test {
 protected:
  testing::FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_OPENAI_BASE_URL", server.base_url()};
  testing::TempDir data;
  Events events;

  // The conversation id does more than label the call: it is the name a cancel uses, and it
  // appears in the result event and the log entries.
  GenerateImageInput input(std::string conversation = "conv-1") {
    GenerateImageInput in;
    in.model = "gpt-image-1";
    in.prompt = "a lighthouse";
    in.n = 2;
    in.size = "1024x1536";
    in.conversation_id = std::move(conversation);
    in.apikey = "sk-test";
    return in;
  }
};

// Options are tidied before sending: the quality loses its spaces, a compression of 150 is cut to
// 100, and an unknown moderation value is left out.
TEST_F(OpenAiImages, GenerationSendsTheOptionsAndReturnsTheImages) {
  server.on("/v1/images/generations",
            testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"AAAA"},{"url":"https://x/y.png"},{}]})"));
  auto in = input();
  in.quality = " high ";
  in.output_format = "jpeg";
  in.output_compression = 150;
  in.background = "transparent";
  in.moderation = "strict";  // not an accepted value: not sent
  auto result = generate_image(in, data.path(), events.sink());
  ASSERT_TRUE(result) << result.error();
  // The empty third entry is skipped, and an image given by address is returned as that address.
  EXPECT_EQ(*result, Json({{"images", {"AAAA", "https://x/y.png"}}}));

  auto sent = server.last_request();
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
  // The whole body is compared, so an extra field, such as the rejected moderation value, would
  // fail here.
  EXPECT_EQ(sent.json_body(), Json({{"model", "gpt-image-1"},
                                    {"prompt", "a lighthouse"},
                                    {"n", 2},
                                    {"size", "1024x1536"},
                                    {"quality", "high"},
                                    {"output_format", "jpeg"},
                                    {"output_compression", 100},
                                    {"background", "transparent"}}));
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "openai-image-result");
  EXPECT_EQ(events.seen[0].second,
            Json({{"conversationId", "conv-1"}, {"data", {{"images", {"AAAA", "https://x/y.png"}}}}}));
}

// A null error code is written as "unknown" in the message, while the type and the text are passed
// on as they came.
TEST_F(OpenAiImages, ServiceErrorsReachThePageOnce) {
  server.on("/v1/images/generations",
            testing::ScriptedResponse::json(
                400, R"({"error":{"code":null,"type":"invalid_request_error","message":"bad size"}})"));
  auto result = generate_image(input(), data.path(), events.sink());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "400 Bad Request - Error: unknown, Type: invalid_request_error, Message: bad size");
  // Exactly one event: the same text as the returned error, not a second report from a lower
  // layer.
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "generate_image-error");
  EXPECT_EQ(events.seen[0].second, Json({{"error", result.error()}}));

  auto no_key = input();
  no_key.apikey = "";
  EXPECT_EQ(generate_image(no_key, data.path(), events.sink()).error(),
            "API key is required for OpenAI image generation");
  // Still the one request from the first call: a missing key is refused before anything is sent.
  EXPECT_EQ(server.request_count(), 1u);

  // An answer of more values than are read is refused, not built.
  server.on("/v1/images/generations",
            testing::ScriptedResponse::json(200, R"({"data":)" + testing::zeros_array(json::MAX_PEER_JSON_VALUES) + "}"));
  auto crowded = generate_image(input(), data.path(), events.sink());
  ASSERT_FALSE(crowded);
  // The limit stands here as a literal number, so changing MAX_PEER_JSON_VALUES means changing
  // this text as well.
  EXPECT_EQ(crowded.error(), "Failed to parse response: the text holds more than 2000000 JSON values");
}

// Every call leaves its trail in the developer log: start, route, request,
// then the outcome, all under the request's id; the key never appears.
TEST_F(OpenAiImages, DeveloperLogEntriesTraceTheCall) {
  // Queued responses are served in order: the first call succeeds and the second gets the 500.
  server.enqueue("/v1/images/generations", testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"AAAA"}]})"));
  server.enqueue("/v1/images/generations", testing::ScriptedResponse::json(500, "down"));
  dev_logger::ScopedDevLog dev_log;
  ASSERT_TRUE(generate_image(input("ok-1"), data.path(), events.sink()));
  ASSERT_FALSE(generate_image(input("bad-1"), data.path(), events.sink()));
  // Flushed before reading so that the entries of both calls are there to be compared.
  dev_logger::flush_dev_log();
  std::vector<std::tuple<std::string, std::string, std::string>> seen;  // event type, conversation, payload
  dev_logger::read_dev_logger([&](const dev_logger::DevLogger* log) {
    // A failed assertion leaves only this lambda; the rows then stay empty and the comparison
    // below fails as well.
    ASSERT_NE(log, nullptr);
    for (std::size_t i = 0; i < log->size(); ++i) {
      const auto& e = *log->at(i);
      EXPECT_EQ(e.title.find("sk-test"), std::string::npos);
      EXPECT_EQ(e.metadata.dump().find("sk-test"), std::string::npos);
      seen.emplace_back(e.metadata.value("event_type", ""), e.conversation_id.value_or(""), e.payload.value_or(""));
    }
  });
  using Row = std::tuple<std::string, std::string, std::string>;
  // Rows are compared in order and in full, so an added, missing or moved entry fails. Only the
  // failed call's last entry has a payload, the error text.
  EXPECT_EQ(seen, (std::vector<Row>{{"image_generation_start", "ok-1", ""},
                                    {"image_route_debug", "ok-1", ""},
                                    {"image_request_sent", "ok-1", ""},
                                    {"image_generation_complete", "ok-1", ""},
                                    {"image_generation_start", "bad-1", ""},
                                    {"image_route_debug", "bad-1", ""},
                                    {"image_request_sent", "bad-1", ""},
                                    {"image_generation_error", "bad-1", "500 Internal Server Error - down"}}));
}

// A cancel through the "image:" key aborts the transfer in flight and ends
// the call with a cancellation error, not an empty success.
TEST_F(OpenAiImages, CancellingAbortsTheTransfer) {
  auto slow = testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"AAAA"}]})");
  // The delay is twice the five seconds allowed below, so a call that merely waited for its answer
  // could not pass.
  slow.delay_before_headers = 10s;
  server.on("/v1/images/generations", slow);
  std::thread canceller([&] {
    // Once the request has reached the server the generation is under way, so the cancel has
    // something to find. If it never arrives, the assertion ends just this thread and no cancel is
    // made.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(cancel_registered_image_generation("conv-9"));
  });
  auto started = std::chrono::steady_clock::now();
  auto result = generate_image(input("conv-9"), data.path(), events.sink());
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), IMAGE_GENERATION_CANCELLED);
  EXPECT_FALSE(cancel_registered_image_generation("conv-9"));  // the slot is gone
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().first, "generate_image-error");
}

// An edit keeps only base64 images: the answer's second entry, an address, is dropped even though
// the input asks for two images. A plain generation would have returned it.
TEST_F(OpenAiImages, EditsUploadOnlyImagesAndAgentsOnlyDataFolderFiles) {
  server.on("/v1/images/edits", testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"EDIT"},{"url":"u"}]})"));
  fs::create_directories(data.path() / "app" / "uploads");
  std::ofstream(data.path() / "app" / "uploads" / "a.png", std::ios::binary) << "\x89PNG\r\n\x1A\nrest-of-image";
  // Lies in the data folder but outside app/, and is no image, so it serves both refusals below.
  std::ofstream(data.path() / "settings.json") << R"({"apiKey":"secret"})";

  auto in = input();
  in.images = std::vector<providers::ImageInput>{{"app/uploads/a.png", "image/png"}};
  auto result = generate_image(in, data.path(), events.sink());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json({{"images", {"EDIT"}}}));
  auto sent = server.last_request();
  EXPECT_EQ(sent.path, "/v1/images/edits");
  // The fake server lists the form's parts, sorted by name.
  EXPECT_NE(sent.body.find("[part image[] filename=a.png type=image/png]"), std::string::npos) << sent.body;
  // An ordinary form field has neither a file name nor a type.
  EXPECT_NE(sent.body.find("[part model filename= type=]gpt-image-1"), std::string::npos);
  EXPECT_NE(sent.body.find("rest-of-image"), std::string::npos);

  // A file that is not an image is never uploaded.
  in.images = std::vector<providers::ImageInput>{{"settings.json", "image/png"}};
  // The input still claims image/png; the claim does not help, since the file's own bytes are
  // looked at.
  auto refused = generate_image(in, data.path(), events.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to read image file: " + (data.path() / "settings.json").string());

  // The agent names app/ files only, and nothing that leaves the folder.
  for (std::string path : {"settings.json", "../secret.png", "/etc/passwd", "app/../settings.json"}) {
    // The paths fail for different reasons: one is in the data folder but not below app/, one
    // climbs out, one is absolute, and the last begins with app/ yet resolves to the settings
    // file.
    in.images = std::vector<providers::ImageInput>{{path, "image/png"}};
    auto denied = generate_image(in, data.path(), events.sink(), ImageCaller::Agent);
    ASSERT_FALSE(denied) << path;
    EXPECT_TRUE(denied.error().starts_with("Reference image must be a file below app/")) << denied.error();
  }
  in.images = std::vector<providers::ImageInput>{{"app/uploads/a.png", "image/png"}};
  EXPECT_TRUE(generate_image(in, data.path(), events.sink(), ImageCaller::Agent));
  // The first edit and the agent's accepted one; the five refusals between them sent nothing.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace zarvo::image_generation

#include <future>

#include "framework/application.h"
#include "support/app_dispatch.h"
#include "support/bridge_process.h"
#include "support/held_pieces.h"

namespace zarvo::image_generation {
namespace {

// A reference image is judged by its size and its signature before the
// rest of it is read: a file past what the services take (3 GB of it,
// sparse here) is refused without being read, and never sent.
TEST_F(OpenAiImages, ReferenceImagesPastTheServicesBoundAreNeverRead) {
  server.on("/v1/images/edits", testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"EDIT"}]})"));
  // A size of 0 means the file keeps the length of what was written to it.
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* error;  // none: read whole and sent
  };
  // The limit is inclusive: exactly 50 MB is read, one byte more is refused, though rounding shows
  // that as 50.0 MB. A megabyte is 1024 * 1024 bytes here, so 3 << 30 bytes are reported as 3072.0
  // MB. The text file is small, so only its signature can refuse it.
  const Case cases[] = {
      {"at-bound.png", REFERENCE_IMAGE_MAX_BYTES, nullptr},
      {"past-bound.png", REFERENCE_IMAGE_MAX_BYTES + 1, "File too large: 50.0 MB (max 50 MB)"},
      {"huge.png", 3ull << 30, "File too large: 3072.0 MB (max 50 MB)"},
      {"huge.txt", 0, "the file is not a PNG, JPEG, GIF or WebP image"},
  };
  for (const auto& c : cases) {
    const fs::path file = data.path() / c.name;
    {
      std::ofstream out(file, std::ios::binary);
      // The valid signature leaves the size as the one reason to refuse the larger files.
      if (std::string_view(c.name).ends_with(".png")) out << "\x89PNG\r\n\x1A\n";
      else out << "plain text, not an image";
    }
    // Growing a file this way fills it with zeros that need no disk space where the file system
    // supports holes. The stream above is closed by then, so the signature is already in the file.
    if (c.size) fs::resize_file(file, c.size);
    auto bytes = read_reference_image(file.string());
    if (!c.error) {
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
      EXPECT_EQ(bytes->size(), c.size) << c.name;
      continue;
    }
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
    auto in = input();
    in.images = std::vector<providers::ImageInput>{{file.string(), "image/png"}};
    auto refused = generate_image(in, data.path(), events.sink());
    ASSERT_FALSE(refused) << c.name;
    // The caller gets one general message with the path; the precise reason is given only by
    // read_reference_image itself.
    EXPECT_EQ(refused.error(), "Failed to read image file: " + file.string());
  }
  // Zero overall, because the file at the limit is only read here and the loop moves on before
  // generating with it.
  EXPECT_EQ(server.request_count(), 0u);
}

// Generations that a service is slow to answer hold none of the blocking
// pool's threads: the file and database work queued there still runs.
TEST(GenerateImageCommand, SlowServicesLeaveTheBlockingPoolFree) {
  // Declared before the server, whose scripted response uses it, so it is destroyed after the
  // server.
  testing::HeldPieces held;
  testing::FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_OPENAI_BASE_URL", server.base_url()};
  testing::TempDir data;
  testing::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
  // As many generations are started as the pool has threads; if each held one, none would be left
  // for the probe.
  constexpr std::size_t kBlockingThreads = 2;
  framework::Application app{framework::AppConfig{"test.images", "Zarvo", "0"}, 2, kBlockingThreads};
  testing::declare_main_window_commands(app, {"generate_image"});
  register_image_generation_commands(app.router());
  // The body comes from the pieces instead of the empty text, and the hook before a piece keeps
  // the answer back until let_go is called.
  auto slow = testing::ScriptedResponse::json(200, "");
  slow.pieces = std::vector<testing::BodyPiece>{{0ms, R"({"data":[{"b64_json":"QUJD"}]})"}};
  slow.before_piece = held.hold();
  server.on("/v1/images/generations", slow);

  std::vector<std::future<framework::CommandResult>> generations;
  for (std::size_t i = 0; i < kBlockingThreads; ++i) {
    // Each generation has its own conversation id, "held-0" and "held-1", so the two are separate
    // entries for cancelling.
    Json args{{"model", "gpt-image-1"}, {"prompt", "p"},   {"n", 1},
              {"size", "auto"},         {"apikey", "sk-x"}, {"conversationId", "held-" + std::to_string(i)}};
    generations.push_back(testing::dispatch_command(app, "generate_image", std::move(args)));
  }
  // Both requests must have reached the server first; otherwise the probe could run before the
  // generations had a chance to occupy anything.
  ASSERT_TRUE(server.wait_for_requests(kBlockingThreads, 30s));
  // Where every file and database command of the page runs.
  auto probe = app.runtime().spawn_blocking([] { return true; });
  const bool ran = probe.wait_for(10s) == std::future_status::ready;
  // The outcome is stored and the generations let go before it is asserted, so a failure here does
  // not leave the test with calls still held.
  held.let_go();
  ASSERT_TRUE(ran) << "the blocking pool waited for the held generations";
  for (auto& generation : generations) {
    ASSERT_EQ(generation.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(testing::ok_or_error(generation.get()), Json({{"ok", {{"images", {"QUJD"}}}}}));
  }
}

// Runs the command in a process of its own, which gets the server's address through its
// environment. The answers and events come back over the bridge, so this covers argument parsing
// and event delivery, which the direct calls skip.
TEST(GenerateImageCommand, ThroughTheBridgeWithItsEvents) {
  testing::FakeHttpServer server;
  server.enqueue("/v1/images/generations", testing::ScriptedResponse::json(200, R"({"data":[{"b64_json":"QUJD"}]})"));
  server.enqueue("/v1/images/generations", testing::ScriptedResponse::json(500, "down"));
  testing::TempDir home;
  testing::BridgeProcess zarvo(home.path(), {}, {{"ZARVO_OPENAI_BASE_URL", server.base_url()}});
  // A null image list counts as none: the call goes to the generation path, not to edits.
  Json args{{"model", "gpt-image-1"}, {"prompt", "p"}, {"n", 1}, {"size", "auto"}, {"conversationId", "c7"},
            {"apikey", "sk-x"}, {"images", nullptr}, {"outputCompression", 80}};
  auto answer = zarvo.call("generate_image", args);
  EXPECT_EQ(answer["ok"], Json({{"images", {"QUJD"}}})) << answer.dump();
  auto event = zarvo.wait_event("openai-image-result", std::chrono::seconds(5));
  ASSERT_TRUE(event);

  // The same arguments again; only the queued 500 makes this call fail.
  answer = zarvo.call("generate_image", args);
  EXPECT_EQ(answer.value("error", std::string()), "500 Internal Server Error - down") << answer.dump();
  EXPECT_TRUE(zarvo.wait_event("generate_image-error", std::chrono::seconds(5)));

  // An image is given as a path and a type, so an entry holding the path alone is refused.
  args["images"] = Json::array({Json::array({"a.png"})});
  auto bad = zarvo.call("generate_image", args);
  EXPECT_TRUE(bad.value("error", std::string()).starts_with("invalid args `images`")) << bad.dump();
  // Removed so that the next refusal can only come from the compression value.
  args.erase("images");
  // This is refused while the arguments are read, unlike the 150 in the direct call, which was cut
  // to 100.
  args["outputCompression"] = 256;
  bad = zarvo.call("generate_image", args);
  EXPECT_TRUE(bad.value("error", std::string()).starts_with("invalid args `outputCompression`")) << bad.dump();
  // Only the first two calls reached the service; the two with invalid arguments were answered
  // without a request.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace zarvo::image_generation
