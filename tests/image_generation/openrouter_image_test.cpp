/*
 * Checks image generation through OpenRouter at two levels. The first two tests call helpers
 * directly, one set building request fields from a model name, size and options, the other
 * gathering image URLs from an answer. The last test runs generate_image against a local fake
 * server and looks at both the body sent and the value returned. Its three answers are queued on
 * one path and used up in order, so the three calls must keep that order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/image_generation/generate_image.h"
#include "commands/image_generation/openrouter_image.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::image_generation {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(OpenRouterImages, ModelIdAndImageConfig) {
  EXPECT_EQ(openrouter_image_model_id("gemini-3-pro-image-preview"), "google/gemini-3-pro-image-preview");
  EXPECT_EQ(openrouter_image_model_id("google/gemini-3-pro-image-preview"), "google/gemini-3-pro-image-preview");
  EXPECT_EQ(openrouter_image_model_id(""), "google/");

  using Options = std::optional<std::map<std::string, Json>>;
  struct Case {
    std::string model, size;
    Options options;
    std::optional<Json> want;
  };
  // Size auto adds no aspect ratio, while an empty size counts as square, 1:1. An image_size
  // option is trimmed and upper-cased, so " 4k " becomes 4K, and the flash-lite model gets 1K even
  // when 2K is asked. Only lower-case auto drops the option, and a number such as 2 is ignored.
  // With neither field left there is no config at all.
  const Case cases[] = {
      {"google/gemini-3-pro-image-preview", "auto", std::nullopt, std::nullopt},
      {"google/gemini-3-pro-image-preview", "1024x1536", Options{{{"image_size", " 4k "}}},
       Json{{"aspect_ratio", "2:3"}, {"image_size", "4K"}}},
      {"google/gemini-3.1-flash-lite-image", "3840x2160", Options{{{"image_size", "2K"}}},
       Json{{"aspect_ratio", "16:9"}, {"image_size", "1K"}}},
      {"google/x", "auto", Options{{{"image_size", "auto"}}}, std::nullopt},
      {"google/x", "auto", Options{{{"image_size", "AUTO"}}}, Json{{"image_size", "AUTO"}}},
      {"google/x", "", Options{{{"image_size", 2}}}, Json{{"aspect_ratio", "1:1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_openrouter_image_config(c.model, c.size, c.options), c.want) << c.size;
}

TEST(OpenRouterImages, UrlsFromImagesOrContentText) {
  // The entry without a url is skipped. The second choice has no images, so its text is searched
  // for links, and the full stop after a.png stays in the link. In the third, even an empty images
  // list keeps the text from being searched.
  auto answer = json::parse(R"({"choices":[
      {"message":{"images":[{"image_url":{"url":"data:image/png;base64,AA"}},{"image_url":{}},{"image_url":{"url":"u2"}}]}},
      {"message":{"content":"see https://x.test/a.png. and http://y.test/b"}},
      {"message":{"images":[],"content":"https://ignored.test"}}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(collect_openrouter_image_urls(*answer),
            (std::vector<std::string>{"data:image/png;base64,AA", "u2", "https://x.test/a.png.", "http://y.test/b"}));
}

TEST(OpenRouterImages, RoutedCallSendsTheMessageAndKeepsNImages) {
  testing::FakeHttpServer server;
  testing::ScopedEnv base{"ZARVO_OPENROUTER_BASE_URL", server.base_url()};
  testing::TempDir data;
  fs::create_directories(data.path() / "app");
  // Nine bytes, the PNG signature and an R, encode to twelve base64 characters without padding.
  // The temporary stream closes at the end of this statement, so the file is complete before
  // generate_image reads it.
  std::ofstream(data.path() / "app" / "r.png", std::ios::binary) << "\x89PNG\r\n\x1A\nR";
  server.enqueue("/api/v1/chat/completions",
                 testing::ScriptedResponse::json(
                     200, R"({"choices":[{"message":{"images":[{"image_url":{"url":"data:a"}},{"image_url":{"url":"data:b"}}]}}]})"));
  server.enqueue("/api/v1/chat/completions", testing::ScriptedResponse::json(401, "no key"));
  server.enqueue("/api/v1/chat/completions", testing::ScriptedResponse::json(200, R"({"choices":[]})"));

  GenerateImageInput in;
  in.model = "gemini-3-pro-image-preview";
  in.prompt = "a boat";
  // The first answer holds two images, so data:b must be dropped.
  in.n = 1;
  in.size = "1536x1024";
  in.conversation_id = "o1";
  in.apikey = "sk-or-v1-key";
  in.images = std::vector<providers::ImageInput>{{"app/r.png", "image/png"}};
  std::vector<std::string> events;
  EventSink sink = [&](std::string_view name, const Json&) { events.emplace_back(name); };
  auto result = generate_image(in, data.path(), sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, Json({{"images", {"data:a"}}}));
  // Taken before the two failing calls, which would replace it as the last request.
  auto sent = server.last_request();
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-or-v1-key");
  Json body = sent.json_body();
  EXPECT_EQ(body["model"], "google/gemini-3-pro-image-preview");
  EXPECT_EQ(body["modalities"], Json::array({"image", "text"}));
  EXPECT_EQ(body["image_config"], Json({{"aspect_ratio", "3:2"}}));
  EXPECT_EQ(body["messages"][0]["content"],
            Json::array({{{"type", "text"}, {"text", "a boat"}},
                         {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgpS"}}}}}));

  EXPECT_EQ(generate_image(in, data.path(), sink).error(), "OpenRouter API error 401 Unauthorized: no key");
  // A 200 answer with no choices counts as an error, not as an empty list of images.
  EXPECT_EQ(generate_image(in, data.path(), sink).error(), "No images generated");
  EXPECT_TRUE(events.empty());  // this route tells the page nothing itself
}

}  // namespace
}  // namespace zarvo::image_generation
