// Attachment references of a run's output items: what each content part
// gives, which images an edit starts from, the prompt section, what a child
// run may be handed, the image tool's checks before any generation, and
// what it answers when generated images cannot be saved or a link would
// take them out of the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/agent/core/image_tools/attachment_refs.h"
#include "commands/agent/core/image_tools/edit_references.h"
#include "commands/agent/core/image_tools/image_tool.h"
#include "commands/files/app_paths.h"
#include "database/app_database.h"
#include "framework/application.h"
#include "json/json.h"
#include "runtime/store/runtime_schema.h"
#include "util/base64.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace zarvo::commands::agent::core::image_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using runtime::store::OutputItemRecord;

// Newer means later in the vector a test builds, not a later created_at. In
// LatestUploadWinsOverNewerGeneratedImages the last item gets "t-t1", which sorts before "t-u1" as
// text, yet its image is listed first.
OutputItemRecord item(const std::string& id, const std::string& role, Json content) {
  OutputItemRecord r;
  r.id = id;
  r.role = role;
  r.created_at = "t-" + id;
  r.content = std::move(content);
  return r;
}

Json file_part(Json file) { return Json{{"type", "file"}, {"file", std::move(file)}}; }
// Nests the list at output.structuredContent.data.images, the place the collector reads. The image
// tool's own answer has its images under the same structuredContent.data.images, as the saving
// tests below read it.
Json tool_images(Json images) {
  return Json{{"type", "toolResult"}, {"output", {{"structuredContent", {{"data", {{"images", std::move(images)}}}}}}}};
}

// Eight parts go in and six references come out, in the order of the parts, so refs[i] belongs to
// part i. The bare string and the part of type "other" are skipped without failing the rest.
TEST(AttachmentRefs, EachPartKind) {
  const auto refs = collect_tool_result_images({item(
      "o1", "user",
      Json::array({file_part({{"path", "https://x.test/a.png"}}),
                   file_part({{"path", "C:\\Pics\\Cat.PNG"}}),
                   file_part({{"path", "/data/a.bin"}, {"mimeType", ""}, {"mime_type", "image/png"}}),
                   Json{{"type", "image_url"}, {"image_url", " data:image/jpeg;base64,AAAA "}},
                   Json{{"type", "interpreter-attachment"}, {"file", {{"hostPath", "app/out/r.csv"}, {"id", "att"}}}},
                   file_part({{"path", "C:\\"}, {"mimeType", "image/svg+xml"}}), Json("not a part"),
                   Json{{"type", "other"}}}))});
  // Fatal on a mismatch, because the checks below index up to refs[5].
  ASSERT_EQ(refs.size(), 6u);
  // A part without an id gets one computed from a kind and its path. The result must be the same
  // on every call, or a repeated path could not be recognised as the same attachment.
  EXPECT_EQ(refs[0].id, fallback_attachment_id("file", "https://x.test/a.png"));
  // A web address in "path" is no host path and is not carried over as url either. Without a host
  // path the reference does not count as an image, although its name ends in .png.
  EXPECT_FALSE(refs[0].host_path);
  EXPECT_FALSE(refs[0].url);
  EXPECT_FALSE(refs[0].is_image);
  EXPECT_EQ(refs[1].host_path, "C:\\Pics\\Cat.PNG");
  // This part names no MIME type, so it comes from the extension, compared without regard to case:
  // "Cat.PNG" gives image/png.
  EXPECT_EQ(refs[1].mime_type, "image/png");
  EXPECT_EQ(refs[1].url, "C:\\Pics\\Cat.PNG");
  // The backslash has to be split on explicitly: where it is not a native separator,
  // std::filesystem would take the whole "C:\Pics\Cat.PNG" as the file name.
  EXPECT_EQ(refs[1].name, "Cat.PNG");
  EXPECT_TRUE(refs[1].is_image);
  EXPECT_EQ(refs[2].mime_type, "application/octet-stream") << "a present, blank mimeType hides mime_type";
  EXPECT_EQ(refs[3].kind, AttachmentRefKind::ContentImage);
  EXPECT_EQ(refs[3].mime_type, "image/jpeg");
  EXPECT_EQ(refs[3].name, "image");
  EXPECT_FALSE(refs[3].host_path);
  // is_image asks for more than an image MIME type. This data URL is image/jpeg but has no file on
  // the host, so the flag stays false.
  EXPECT_FALSE(refs[3].is_image);
  // The part's URL has a blank at both ends; the id is computed from the trimmed text.
  EXPECT_EQ(refs[3].id, fallback_attachment_id("image", "data:image/jpeg;base64,AAAA"));
  EXPECT_EQ(refs[4].kind, AttachmentRefKind::InterpreterAttachment);
  EXPECT_TRUE(refs[4].from_tool);
  EXPECT_EQ(refs[4].name, "r.csv");
  EXPECT_EQ(refs[5].name, "file.bin") << "a drive root has no last component";
  // The kind and an underscore lead the id, so ids computed for different kinds stay apart even
  // when their source text is equal.
  EXPECT_EQ(fallback_attachment_id("file", "x").substr(0, 5), "file_");
}

// The same three images arrive twice, once as a JSON object and once as JSON text, under both
// spellings of the part type. Six entries collapse to three by id. The two entries without an id
// collapse as well, because their computed ids match. Output that is not valid JSON adds nothing
// and raises no error.
TEST(AttachmentRefs, ToolResultImagesAndFirstIdWins) {
  const Json images = Json::array({Json{{"id", "g1"}, {"path", "app/message/d/c/g1.png"}},
                                   Json{{"path", ""}, {"url", "D:/out/pic.webp"}},
                                   Json{{"url", "https://cdn.test/remote.png"}}});
  // dump() turns the output object into a string, the form in which the collector has to parse it
  // before it can look for images.
  Json as_text = Json{{"type", "tool_result"}, {"output", tool_images(images)["output"].dump()}};
  const auto refs = collect_tool_result_images(
      {item("o1", "assistant", Json::array({tool_images(images)})),
       item("o2", "assistant", Json::array({as_text, Json{{"type", "toolResult"}, {"output", "{not json"}}}))});
  ASSERT_EQ(refs.size(), 3u) << "the same images again add nothing";
  EXPECT_EQ(refs[0].id, "g1");
  EXPECT_EQ(refs[0].mime_type, "image/png");
  EXPECT_TRUE(refs[0].is_image);
  EXPECT_EQ(refs[1].host_path, "D:/out/pic.webp") << "an empty path falls back to a local url";
  EXPECT_EQ(refs[1].id, fallback_attachment_id("tool-image", "D:/out/pic.webp"));
  EXPECT_FALSE(refs[2].host_path);
  EXPECT_FALSE(refs[2].is_image) << "an image known only by a remote url cannot be edited";
  EXPECT_EQ(refs[2].name, "remote.png");
}

// The helpers return nothing, rather than a guess, for input they cannot use: a blank media type,
// a data URL without the base64 marker, a number, or an object with neither url nor path.
TEST(AttachmentRefs, LocalPathsAndMimeHelpers) {
  EXPECT_EQ(data_url_mime_type("data:image/webp;base64,x"), "image/webp");
  EXPECT_FALSE(data_url_mime_type("data: ;base64,x"));
  EXPECT_FALSE(data_url_mime_type("data:image/png,x"));
  // The host path is trimmed and kept apart from the url. The name comes from the path, since
  // "blob:abc" holds no file name.
  auto parsed = parse_image_url_ref(Json{{"url", "blob:abc"}, {"hostPath", " /tmp/a.jpg "}, {"mimeType", "image/jpeg"}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->local_path, "/tmp/a.jpg");
  EXPECT_EQ(parsed->url, "blob:abc");
  EXPECT_EQ(parsed->name, "a.jpg");
  EXPECT_FALSE(parse_image_url_ref(Json(5)));
  EXPECT_FALSE(parse_image_url_ref(Json{{"name", "x"}}));
  // A drive root and a path ending in ".." have no usable last component. The name is then the
  // given base plus an extension for the MIME type: "file" with image/png gives "file.png".
  EXPECT_EQ(derive_attachment_file_name("C:\\", "file", "image/png"), "file.png");
  EXPECT_EQ(derive_attachment_file_name("a/..", "generated_image", "image/jpeg"), "generated_image.jpg");
}

// Covers the order of preference for an edit without explicit ids: the uploads of the latest user
// message that has some, then the fallback to earlier images of either kind.
TEST(EditReferences, LatestUploadWinsOverNewerGeneratedImages) {
  auto upload = [](const char* id) { return file_part({{"id", id}, {"path", std::string("/u/") + id + ".png"}}); };
  std::vector<OutputItemRecord> items{
      item("u1", "user", Json::array({upload("a"), upload("b")})),
      item("u2", "user", Json::array({upload("c")})),
      item("t1", "assistant", Json::array({tool_images(Json::array({Json{{"id", "g"}, {"path", "/m/g.png"}}}))}))};
  // The limit of 16 has room for all four images. Getting just "c" shows that the choice is made
  // by message: "a" and "b" belong to an older upload, and the newer "g" is generated.
  auto chosen = select_edit_reference_images(items, 16);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].id, "c");

  // No uploads; the only generated image came before the last user message:
  // the newest editable images of any kind.
  std::vector<OutputItemRecord> later{
      item("t0", "assistant", Json::array({tool_images(Json::array({Json{{"id", "old"}, {"path", "/m/o.png"}}}))})),
      item("u", "user", Json::array({Json{{"type", "text"}, {"text", "again"}}}))};
  chosen = select_edit_reference_images(later, 16);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].id, "old");
  EXPECT_TRUE(select_edit_reference_images(items, 0).empty());

  // The list for the prompt does not follow the edit choice above. It runs newest first over
  // uploads and generated images alike, so a limit of 2 keeps "g" and "c" and cuts "a" and "b".
  auto section = format_image_reference_list(items, 2);
  ASSERT_TRUE(section);
  EXPECT_EQ(*section,
            "Available image references for editing:\n- id=g g.png (generated image)\n- id=c c.png (attached file)\n"
            "Use these ids in zarvo_image_generate.referenceImages when the user refers to a specific prior image.\n"
            "If the user says \"edit this image\" about the latest upload or generated image, omitting ids is "
            "acceptable.");
  // No images gives no section at all, so the prompt does not get a heading with an empty list
  // under it.
  EXPECT_FALSE(format_image_reference_list({}, 8));
}

// A reference whose path is refused still goes to the child run, but without its host path.
// Dropping it instead would shift the list: three parts in, three attachments out, with just the
// second one lacking a path.
TEST(EditReferences, DelegationKeepsOnlyConfinedHostPaths) {
  // An MCP server's result may name any file of the machine as its "path".
  std::vector<OutputItemRecord> items{item(
      "t", "assistant",
      Json::array({tool_images(Json::array({Json{{"id", "inside"}, {"path", "app/message/d/c/x.png"}},
                                            Json{{"id", "outside"}, {"path", "/etc/passwd"}, {"mimeType", "image/png"}}})),
                   Json{{"type", "interpreter-attachment"}, {"file", {{"id", "csv"}, {"hostPath", "app/out/r.csv"}}}}}))};
  auto allowed = [](std::string_view path) { return path.starts_with("app/"); };
  auto attachments = delegatable_attachments(items, allowed);
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[0].host_path, "app/message/d/c/x.png");
  EXPECT_FALSE(attachments[1].host_path);
  EXPECT_TRUE(attachments[2].interpreter_attachment);
  // Picks the field from objects that have it as a string. The bare "b" and the object without an
  // id are passed over, while an empty string is kept, so callers must expect blanks in the
  // result.
  EXPECT_EQ(collect_json_string_field(Json::parse(R"([{"id":"a"},"b",{"name":"n"},{"id":""}])"), "id"),
            (std::vector<std::string>{"a", ""}));
}

// The newest generated image came from an MCP server naming a file of the
// machine: an edit starts from the confined one instead of uploading it, or
// failing on it.
TEST(EditReferences, EditsStartOnlyFromConfinedHostPaths) {
  // The user message comes first, so both generated images are newer than it and both are
  // candidates. "secret" is the newest and would lead the selection if nothing filtered it.
  std::vector<OutputItemRecord> items{
      item("u", "user", Json::array({Json{{"type", "text"}, {"text", "make it blue"}}})),
      item("t1", "assistant", Json::array({tool_images(Json::array({Json{{"id", "old"}, {"path", "app/message/d/c/o.png"}}}))})),
      item("t2", "assistant",
           Json::array({tool_images(
               Json::array({Json{{"id", "secret"}, {"path", "/home/me/secret.png"}, {"mimeType", "image/png"}}}))}))};
  auto unfiltered = select_edit_reference_images(items, 16);
  ASSERT_EQ(unfiltered.size(), 2u);
  EXPECT_EQ(unfiltered[0].id, "secret");
  auto allowed = [](std::string_view path) { return path.starts_with("app/"); };
  // With the filter, "secret" is left out altogether instead of being returned without a path,
  // because an edit needs a file to start from. The result may therefore be shorter than the
  // unfiltered one: one image here, two above.
  auto chosen = select_edit_reference_images(items, 16, allowed);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].id, "old");
  EXPECT_EQ(chosen[0].host_path, "app/message/d/c/o.png");

  // Confining keeps the references but not their foreign paths; without a
  // filter no path is kept.
  auto confined = confine_host_paths(collect_tool_result_images(items), allowed);
  // The order of the items is kept, so index 0 is "old" and index 1 is "secret". Losing the host
  // path also clears is_image, which keeps such a reference from being taken as editable later.
  ASSERT_EQ(confined.size(), 2u);
  EXPECT_TRUE(confined[0].is_image);
  EXPECT_FALSE(confined[1].host_path);
  EXPECT_FALSE(confined[1].is_image);
  // A null filter refuses every path here, whereas leaving the filter out of
  // select_edit_reference_images, as in the first call above, confines nothing.
  for (const auto& ref : confine_host_paths(collect_tool_result_images(items), nullptr)) EXPECT_FALSE(ref.host_path);
}

// These contents are stored message texts, and the rules are narrower than for output items. "g"
// is dropped for its upper-case MIME type, "t" for its data URL, and "u" because an empty path
// does not fall back to the url. Text that is not JSON is skipped, and the second "f" loses to the
// first one with that id.
TEST(EditReferences, LegacyConversationImages) {
  const std::vector<std::string> contents{
      "plain text",
      Json::array({file_part({{"id", "f"}, {"path", "/p/f.png"}, {"mimeType", "image/png"}}),
                   file_part({{"id", "g"}, {"path", "/p/g.png"}, {"mimeType", "IMAGE/PNG"}}),
                   Json{{"type", "image_url"}, {"image_url", "https://x.test/a.png"}},
                   tool_images(Json::array({Json{{"id", "t"}, {"path", "data:image/png;base64,x"}},
                                            Json{{"id", "u"}, {"path", ""}, {"url", "/p/u.png"}},
                                            Json{{"id", "v"}, {"path", "/p/v"}}}))})
          .dump(),
      Json::array({file_part({{"id", "f"}, {"path", "/p/other.png"}, {"mimeType", "image/png"}})}).dump()};
  auto refs = conversation_image_refs_from_contents(contents);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, "/p/f.png");
  EXPECT_EQ(refs[1].id, "v");
  // "/p/v" has no extension to tell a type from. A tool image is kept all the same, with the
  // generic type.
  EXPECT_EQ(refs[1].mime_type, "application/octet-stream");
}

// The leading bytes decide first, then the hint if it names an image type, and image/png is the
// last resort. A PNG hinted as webp stays PNG, and "<html>" hinted as text/html ends up as
// image/png. The hint is trimmed, lower-cased and cut at the semicolon before use.
TEST(ImageTool, MimeDetection) {
  const std::string png("\x89PNG\r\n\x1A\n....", 12);
  EXPECT_EQ(detect_image_mime_type(png, "image/webp"), "image/png");
  EXPECT_EQ(detect_image_mime_type("<html>", "text/html"), "image/png");
  EXPECT_EQ(detect_image_mime_type("????", " IMAGE/JPEG; q=1"), "image/jpeg");
  // The length of 16 is needed because of the zero bytes: built from the bare literal, the string
  // would end after "RIFF" and the WEBP mark at offset 8 would be lost.
  EXPECT_EQ(detect_image_mime_type(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), ""), "image/webp");
  EXPECT_EQ(detect_image_mime_type("GIF89a..", ""), "image/gif");
}

TEST(ImageTool, DownloadsMustBeImagesWithASuccessStatus) {
  testing::ScopedEnv loopback("ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK", "1");
  testing::FakeHttpServer server;
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  server.enqueue("/ok.png", testing::ScriptedResponse::text(200, "image/png", png));
  // Each refused answer is wrong in one respect. This one has a real PNG body and type, so the
  // status alone must refuse it; the next has status 200 and an image type, so the bytes alone
  // must.
  server.enqueue("/missing.png", testing::ScriptedResponse::text(404, "image/png", png));
  server.enqueue("/page.png", testing::ScriptedResponse::text(200, "image/png", "<html>not found</html>"));
  auto ok = image_bytes(server.url("/ok.png"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes, png);
  EXPECT_FALSE(image_bytes(server.url("/missing.png"))) << "a 404 body is not saved";
  EXPECT_FALSE(image_bytes(server.url("/page.png"))) << "bytes without an image signature are not saved";
  auto data = image_bytes("data:image/webp;base64,iVBORw0KGgo=");
  ASSERT_TRUE(data);
  // The hint is what the data URL claims, passed on unchecked. The bytes carry a PNG signature, so
  // detection has to override it before a type or extension is chosen.
  EXPECT_EQ(data->hint, "image/webp");
  EXPECT_EQ(detect_image_mime_type(data->bytes, data->hint), "image/png");
  // Without a comma there is no data part, so this is a failure and not an image of zero bytes.
  EXPECT_FALSE(image_bytes("data:image/png;base64"));
}

// The conversation id is checked before the prompt. The executor is given no application here,
// unlike in generate() below, so these errors have to come before one is needed.
TEST(ImageTool, ChecksBeforeGenerating) {
  AppToolExecutor executor;
  ToolCallContext context;
  // The lambda holds context by reference, so the conversation id set further down applies to the
  // calls after it.
  auto run = [&](Json args) {
    NativeToolInvocation call{executor, "zarvo_image_create_or_edit", std::move(args), "c1", context, nullptr,
                              std::nullopt};
    auto result = run_image_tool(call);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.tool_name, "zarvo_image_create_or_edit");
    return result.output.value("error", std::string());
  };
  EXPECT_EQ(run({{"prompt", "a cat"}}), "conversation_id required");
  // A present but empty id passes the first check, which lets the prompt errors show. A blank
  // prompt and a number are both refused as missing; the number is not turned into text.
  context.conversation_id = "";
  EXPECT_EQ(run({{"prompt", "  "}}), "prompt is required");
  EXPECT_EQ(run({{"prompt", 5}}), "prompt is required");
}

// A real application whose image service is a loopback fake: each call
// answers one generation with the images given.
class ImageToolSaving : public ::testing::Test {
 protected:
  ImageToolSaving() { app_.windows().create(framework::WindowConfig{"main", "", ""}); }
  // A failed ASSERT in SetUp keeps the test body from running, which one in the constructor would
  // not do.
  void SetUp() override { ASSERT_TRUE(database::open_app_db(data(), &runtime::store::create_runtime_schema)); }

  fs::path data() { return *app_.handle().app_data_dir(); }

  // Queues one answer and makes one call, so each use needs its own. The answer must be queued
  // before run_image_tool, which contacts the service before it returns.
  NativeToolResult generate(const std::string& conversation, const Json& answered) {
    server_.enqueue("/v1/images/generations", testing::ScriptedResponse::json(200, Json{{"data", answered}}.dump()));
    AppToolExecutor executor;
    executor.app = &app_.handle();
    ToolCallContext context;
    context.conversation_id = conversation;
    context.image_generation_model = "gpt-image-1";
    context.image_generation_api_key = "sk-test";
    NativeToolInvocation call{executor, "zarvo_image_generate", Json{{"prompt", "a lighthouse"}},
                              "c1", context, nullptr, std::nullopt};
    return run_image_tool(call);
  }

  // Members are built in the order written, and several depend on it: the bytes before their
  // base64 form, the temporary home before the variable naming it, the server before its address
  // is published. app_ comes last, so it starts with the whole environment set and is destroyed
  // before the server and the folder go away.
  const std::string png_ = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const Json inline_image_ = Json{{"b64_json", util::base64_encode(png_)}};
  testing::TempDir home_;
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", home_.path().string()};
  testing::ScopedEnv loopback_{"ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK", "1"};
  testing::FakeHttpServer server_;
  testing::ScopedEnv base_{"ZARVO_OPENAI_BASE_URL", server_.base_url()};
  framework::Application app_{framework::AppConfig{"zarvo-image-test", "Zarvo", "0"}, 1, 1};
};

// The service has answered (and been paid), then the folder the images go
// to stops taking files part way through: a regular file stands where it
// was. Images already saved are returned; the others are never passed off
// as "no images", nor as a silent success.
TEST_F(ImageToolSaving, ImagesThatCannotBeSavedAreReported) {
  // Set with on() instead of enqueue(), because each of the four cases downloads this image and
  // some answers list it twice.
  server_.on("/late.png", testing::ScriptedResponse::text(200, "image/png", png_));
  std::string conversation;
  // The download of "/late.png" comes after the images before it were saved
  // and before it is saved itself: the folder is swapped for a file then.
  server_.check_requests([&](const testing::RecordedRequest& request) -> std::optional<testing::ScriptedResponse> {
    // Returning nothing lets the scripted answer go out, for this path as for the others: the hook
    // changes the disk, never the response.
    if (request.path != "/late.png") return std::nullopt;
    for (const auto& day : fs::directory_iterator(data() / "app" / "message")) {
      const fs::path folder = day.path() / conversation;
      // Passes over days without this conversation, and also a repeated download within a case,
      // when a regular file already stands in the folder's place.
      if (!fs::is_directory(folder)) continue;
      // Renamed and not deleted, so that the images saved before the swap can still be compared at
      // the end.
      fs::rename(folder, folder.string() + ".moved");
      std::ofstream(folder) << "not a folder";
    }
    return std::nullopt;
  });

  const Json late_image = Json{{"url", server_.url("/late.png")}};
  struct Case {
    Json answered;
    std::size_t saved;
    std::string text;  // the tool's error when nothing was saved, else the end of its message
  } cases[] = {
      {Json::array({late_image}), 0, "Images were generated but could not be saved: Not a directory"},
      {Json::array({late_image, late_image}), 0, "Images were generated but could not be saved: Not a directory"},
      {Json::array({inline_image_, late_image, late_image}), 1, "\n2 images could not be saved: Not a directory"},
      {Json::array({inline_image_, inline_image_, late_image}), 2, "\n1 image could not be saved: Not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new conversation for each case gives it a folder of its own; the earlier name is now taken
    // by a regular file. The request hook reads this variable by reference and so follows the
    // change.
    conversation = "conv-" + std::to_string(++n);
    auto result = generate(conversation, c.answered);
    SCOPED_TRACE(conversation + ": " + result.output.dump());
    if (c.saved == 0) {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.output.value("error", std::string()), c.text);
      continue;
    }
    // One saved image is enough for the call to succeed. The loss of the others is told in the
    // message, which must be the same in the content text and in _msg.
    ASSERT_FALSE(result.is_error);
    EXPECT_EQ(result.output.value("ok", false), true);
    const std::string text = result.output["content"][0].value("text", std::string());
    EXPECT_TRUE(text.ends_with(c.text)) << text;
    EXPECT_EQ(result.output["structuredContent"].value("_msg", std::string()), text);
    const Json& images = result.output["structuredContent"]["data"]["images"];
    ASSERT_EQ(images.size(), c.saved);
    for (const auto& image : images) {
      // The folder was moved aside with the images saved before the swap.
      const fs::path saved = fs::path(image.value("absolutePath", "")).parent_path().string() + ".moved";
      std::ifstream in(saved / image.value("name", ""), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str(), png_) << image.dump();
    }
  }
}

// A link planted at any level of the output folder (by code run in the
// sandbox, say) points outside the data folder: the generated image is not
// written there, and the call says why.
TEST_F(ImageToolSaving, ALinkOnTheWayToTheOutputFolderIsNotFollowed) {
  const std::string day = files::local_date_text();
  for (const std::string& link :
       std::vector<std::string>{"app", "app/message", "app/message/" + day, "app/message/" + day + "/conv-l"}) {
    SCOPED_TRACE(link);
    fs::remove_all(data() / "app");  // the link of the case before, never what it pointed to
    testing::TempDir outside;
    // Creates just the parents, so the link itself becomes the last component. For "app/message"
    // that makes a real "app" with a link inside it.
    fs::create_directories((data() / link).parent_path());
    // The target exists and can be written to. Following the link would therefore succeed, and the
    // error expected below can come only from refusing it.
    fs::create_directory_symlink(outside.path(), data() / link);

    auto result = generate("conv-l", Json::array({inline_image_}));
    EXPECT_TRUE(result.is_error) << result.output.dump();
    // There is one link here and no loop. The text is the system's wording for ELOOP, which is
    // also how a link that may not be followed is reported.
    EXPECT_EQ(result.output.value("error", std::string()),
              "Failed to create output directory: Too many levels of symbolic links");
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path())) written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zarvo::commands::agent::core::image_tools
