/*
 * Checks image generation through Gemini against a scripted local HTTP server: which model a
 * configured name becomes, what is sent, and how each kind of answer is turned into images or an
 * error. The fixture redirects the service's base URL to the server and gathers emitted events in
 * a vector. Tests script a response, call generate_image directly, then compare the result, the
 * recorded request and the events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/image_generation/gemini_image_client.h"
#include "commands/image_generation/generate_image.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zarvo::image_generation {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(GeminiImages, ModelMapping) {
  // A name containing "imagen" takes the pro model and "gemini-2.5-flash-image" is kept as it is.
  // The other names here, the empty one included, fall to the flash-lite model, so a name that
  // merely looks like an image model is not passed through.
  const std::pair<std::string, std::string> cases[] = {
      {"imagen-4.0-ultra", "gemini-3-pro-image-preview"},
      {"my-imagen", "gemini-3-pro-image-preview"},
      {"gemini-2.5-flash-image", "gemini-2.5-flash-image"},
      {"gemini-2.5-flash", "gemini-3.1-flash-lite-image"},
      {"Gemini-image", "gemini-3.1-flash-lite-image"},
      {"", "gemini-3.1-flash-lite-image"},
  };
  for (const auto& [configured, want] : cases) EXPECT_EQ(gemini_image_model(configured), want) << configured;
}

// The server is declared before the variable that holds its address, since members are built in
// that order. The sink captures this and writes to the events vector, so it must not be used after
// the fixture is gone.
class GeminiGenerate : public ::testing::Test {
 protected:
  testing::FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_GEMINI_BASE_URL", server.base_url()};
  testing::TempDir data;
  std::vector<std::pair<std::string, Json>> events;
  EventSink sink = [this](std::string_view name, const Json& payload) { events.emplace_back(name, payload); };

  // The default model maps to the pro image model; tests passing "gemini-flash" reach the
  // flash-lite path instead.
  GenerateImageInput input(std::string model = "imagen-4") {
    GenerateImageInput in;
    in.model = std::move(model);
    in.prompt = "a fox";
    in.n = 1;
    in.size = "1K";
    in.conversation_id = "g1";
    in.apikey = "AIza-key";
    return in;
  }
  void put(const std::string& relative, std::string_view bytes) {
    fs::create_directories((data.path() / relative).parent_path());
    std::ofstream(data.path() / relative, std::ios::binary) << bytes;
  }
};

// The answer holds two images and one part without data, while the input asks for one image, so
// only IMG1 is returned.
TEST_F(GeminiGenerate, SendsImagesInlineThenThePromptAndKeepsNImages) {
  const std::string path = "/v1beta/models/gemini-3-pro-image-preview:generateContent";
  server.on(path, testing::ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[
      {"inlineData":{"mimeType":"image/png","data":"IMG1"}},{"inline_data":{"data":"IMG2"}},
      {"inlineData":{"mimeType":"image/png"},"text":"skipped"}]}}]})"));
  put("app/a.png", "\x89PNG\r\n\x1A\nA");
  // The literal is split because a hex escape takes every hex digit after it: written together,
  // the B would become part of the last escape.
  put("app/b.jpg", "\xFF\xD8\xFF" "B");
  auto in = input();
  in.images = std::vector<providers::ImageInput>{{"app/a.png", "image/png"}, {"app/b.jpg", "image/jpeg"}};
  auto result = generate_image(in, data.path(), sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json({{"images", {"IMG1"}}}));
  auto sent = server.last_request();
  EXPECT_EQ(sent.path, path);
  EXPECT_FALSE(sent.header("authorization"));
  // The key travels as a header, never in the address.
  EXPECT_EQ(sent.header("x-goog-api-key").value_or(""), "AIza-key");
  EXPECT_EQ(sent.target.find("key="), std::string::npos) << sent.target;
  // The images come first, in the order given, and the prompt is the last part.
  Json parts = sent.json_body()["contents"][0]["parts"];
  EXPECT_EQ(parts, Json::array({{{"inline_data", {{"mime_type", "image/png"}, {"data", util::base64_encode("\x89PNG\r\n\x1A\nA")}}}},
                                {{"inline_data", {{"mime_type", "image/jpeg"}, {"data", util::base64_encode("\xFF\xD8\xFF" "B")}}}},
                                {{"text", "a fox"}}}));
  // Success emits nothing here, unlike the OpenAI path, which sends a result event.
  EXPECT_TRUE(events.empty());
}

TEST_F(GeminiGenerate, ErrorsBlocksAndTextAnswers) {
  const std::string path = "/v1beta/models/gemini-3.1-flash-lite-image:generateContent";
  struct Case {
    std::string name;
    testing::ScriptedResponse response;
    std::string error;  // empty: success with `images`
    std::string event;
    Json images;
  };
  // These two lengths sit on either side of a limit: 101 base64 characters in a text part are
  // taken as an image, 100 are taken as a text answer and become an error.
  std::string base64_101(101, 'A');
  std::string text_100(100, 'A');
  // In the blocked case the finish message wins over the part's text. In the last case an empty
  // predictions list decides the outcome: the call succeeds with no images although a candidate
  // carries data.
  const Case cases[] = {
      {"status", testing::ScriptedResponse::json(400, "quota"), "Gemini image API error (400 Bad Request): quota",
       "gemini-generate-image-response", nullptr},
      {"blocked",
       testing::ScriptedResponse::json(
           200, R"({"candidates":[{"finishMessage":"unsafe","content":{"parts":[{"text":"sorry"}]}}]})"),
       "Gemini returned text instead of image: unsafe", "gemini-text-response", nullptr},
      {"text", testing::ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":")" + text_100 + R"("}]}}]})"),
       "Gemini returned text instead of image: " + text_100, "gemini-text-response", nullptr},
      {"base64 text", testing::ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[{"text":")" + base64_101 + R"("}]}}]})"),
       "", "", Json::array({base64_101})},
      {"block reason alone", testing::ScriptedResponse::json(200, R"({"promptFeedback":{"blockReason":"SAFETY"}})"),
       "Gemini blocked the prompt: SAFETY", "gemini-text-response", nullptr},
      {"predictions first", testing::ScriptedResponse::json(200, R"({"predictions":[],"candidates":[{"content":{"parts":[{"data":"X"}]}}]})"),
       "", "", Json::array()},
  };
  for (const auto& c : cases) {
    // The vector gathers across calls, so without this the count of two below would include
    // earlier cases.
    events.clear();
    server.enqueue(path, c.response);
    auto result = generate_image(input("gemini-flash"), data.path(), sink);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ((*result)["images"], c.images) << c.name;
      EXPECT_TRUE(events.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    ASSERT_EQ(events.size(), 2u) << c.name;  // the client's event, then the failure's
    EXPECT_EQ(events[0].first, c.event) << c.name;
    EXPECT_EQ(events[1], std::make_pair(std::string("generate_image-error"), Json{{"error", c.error}})) << c.name;
  }
  // Only image files are sent, and nothing when one is refused.
  put("notes.txt", "secret");
  // The declared type says PNG but the file holds plain text, so the content decides.
  auto in = input("gemini-flash");
  in.images = std::vector<providers::ImageInput>{{"notes.txt", "image/png"}};
  auto refused = generate_image(in, data.path(), sink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to read image file '")) << refused.error();
  // One request per case and none for the refused file.
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(GeminiGenerate, AnUnreachableHostsErrorHoldsNoKey) {
  // Replaces the fixture's address for this test with a loopback port where nothing is expected to
  // listen, so the connection itself fails.
  testing::ScopedEnv closed{"ZARVO_GEMINI_BASE_URL", "http://127.0.0.1:1"};
  auto result = generate_image(input("gemini-flash"), data.path(), sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Request error: ")) << result.error();
  EXPECT_EQ(result.error().find("AIza-key"), std::string::npos) << result.error();
  // The key must be absent from the event payloads too, not just from the returned error.
  for (const auto& [name, payload] : events) EXPECT_EQ(payload.dump().find("AIza-key"), std::string::npos) << name;
}

}  // namespace
}  // namespace zarvo::image_generation
