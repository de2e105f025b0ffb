/*
 * Checks which network addresses an image may be fetched from, and how a fetched response becomes
 * an image with a type, a name and base64 data. The address test calls the rule directly; the
 * others fetch from a fake server on loopback, which the default policy refuses, so they opt in by
 * a policy argument or, for the command, an environment variable. The last test runs the command
 * inside an application to show that slow hosts do not hold up other work.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <vector>

#include "commands/files/file_commands.h"
#include "commands/files/remote_image.h"
#include "framework/application.h"
#include "support/app_dispatch.h"
#include "support/fake_http_server.h"
#include "support/held_pieces.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace zarvo::commands::files {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

bool admits(const char* text, bool allow_test_loopback = false) {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_public_address(reinterpret_cast<sockaddr*>(&v4), allow_test_loopback);
  }
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  return is_public_address(reinterpret_cast<sockaddr*>(&v6), allow_test_loopback);
}

TEST(RemoteImageAddresses, OnlyPublicPeersServeImages) {
  for (auto refused : {"127.0.0.1", "127.0.0.2", "0.0.0.0", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                       "169.254.169.254", "100.64.0.1", "224.0.0.1", "::1", "::", "::ffff:127.0.0.1", "fe80::1",
                       "fd00::1"})
    EXPECT_FALSE(admits(refused)) << refused;
  for (auto allowed : {"93.184.216.34", "172.32.0.1", "8.8.8.8", "2606:4700::1111", "::ffff:8.8.8.8"})
    EXPECT_TRUE(admits(allowed)) << allowed;
  EXPECT_TRUE(admits("127.0.0.1", true));
  EXPECT_FALSE(admits("127.0.0.2", true));
}

TEST(RemoteImage, RefusesLoopbackByConnectionEvenThroughRedirects) {
  FakeHttpServer server;
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  server.on("/localhost.png", ScriptedResponse::text(200, "image/png", png));
  EXPECT_EQ(fetch_remote_image(server.url("/localhost.png")).error(), std::string(LOCALHOST_REFUSED));
  EXPECT_EQ(server.request_count(), 0u);  // refused before any byte was sent
  // The refusal is expected here in place of a connection error, although this test starts no
  // server on that port.
  EXPECT_EQ(fetch_remote_image("http://localhost:1/x.png").error(), std::string(LOCALHOST_REFUSED));
  EXPECT_EQ(fetch_remote_image("ftp://example.com/x.png").error(), "Invalid URL: must start with http:// or https://");

  // With the test setting the fake serves; a path naming localhost is fine.
  RemoteFetchPolicy tests{true};
  auto image = fetch_remote_image(server.url("/localhost.png"), tests);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_EQ(image->filename, "localhost.png");
  EXPECT_EQ(image->size, png.size());
  EXPECT_EQ(util::base64_decode(image->data).value(), png);

  // A redirect to another loopback address is judged at its connection.
  ScriptedResponse redirect = ScriptedResponse::text(302, "text/plain", "");
  redirect.headers = {{"Location", "http://127.0.0.2:" + std::to_string(server.port()) + "/localhost.png"}};
  server.on("/hop", redirect);
  EXPECT_EQ(fetch_remote_image(server.url("/hop"), tests).error(), std::string(LOCALHOST_REFUSED));

  // A proxy from the environment would be the peer judged, not the target:
  // none is used, and the target is refused at its own connection.
  testing::ScopedEnv proxy{"http_proxy", server.url("")};
  // An inherited exemption for loopback would bypass the proxy setting, and the test would then
  // pass without proving anything.
  testing::ScopedEnv no_proxy{"no_proxy", ""};
  testing::ScopedEnv no_proxy_upper{"NO_PROXY", ""};
  auto before = server.request_count();
  EXPECT_EQ(fetch_remote_image("http://127.0.0.2:" + std::to_string(server.port()) + "/localhost.png", tests).error(),
            std::string(LOCALHOST_REFUSED));
  // The proxy named above is this same server, so an unchanged count shows that neither proxy nor
  // target received a request.
  EXPECT_EQ(server.request_count(), before);
}

TEST(RemoteImage, TypesSignaturesSizesAndNames) {
  FakeHttpServer server;
  RemoteFetchPolicy tests{true};
  // A generic content type leaves the decision to the leading bytes, here those of a GIF.
  server.on("/blob", ScriptedResponse::text(200, "application/octet-stream", "GIF89a..."));
  server.on("/page", ScriptedResponse::text(200, "text/html; charset=utf-8", "<html>"));
  server.on("/unknown", ScriptedResponse::text(200, "application/octet-stream", "plain"));
  server.on("/big.png", ScriptedResponse::text(200, "image/png", std::string(REMOTE_IMAGE_LIMIT + 1, 'x')));
  server.on("/exact.png", ScriptedResponse::text(200, "image/png", std::string(REMOTE_IMAGE_LIMIT, 'x')));
  server.on("/gone", ScriptedResponse::text(404, "text/plain", "no"));
  auto blob = fetch_remote_image(server.url("/blob?size=2"), tests);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->mime_type, "image/gif");
  // The query is dropped from the name, and the extension is added from the detected type.
  EXPECT_EQ(blob->filename, "blob.gif");
  EXPECT_EQ(fetch_remote_image(server.url("/page"), tests).error(), "Not an image: content-type is text/html");
  EXPECT_EQ(fetch_remote_image(server.url("/unknown"), tests).error(), "Could not detect image type");
  // One byte over the limit of 10 × 1024 × 1024 = 10485760 is refused, while exactly the limit
  // passes below.
  EXPECT_EQ(fetch_remote_image(server.url("/big.png"), tests).error(), "Image too large: 10485761 bytes (max 10 MB)");
  // The body is no real PNG: a declared image type is accepted without a matching signature.
  EXPECT_EQ(fetch_remote_image(server.url("/exact.png"), tests).value().size, REMOTE_IMAGE_LIMIT);
  EXPECT_EQ(fetch_remote_image(server.url("/gone"), tests).error(), "HTTP error: 404 Not Found");
}

// Fetches from hosts that are slow to send their images hold none of the
// blocking pool's threads: the file and database work queued there still runs.
TEST(RemoteImage, FetchesFromSlowHostsLeaveTheBlockingPoolFree) {
  // Declared first so that it outlives the server, whose scripted response uses the hold taken
  // from it.
  testing::HeldPieces held;
  FakeHttpServer server;
  testing::ScopedEnv loopback{"ZARVO_REMOTE_IMAGE_ALLOW_LOOPBACK", "1"};
  constexpr std::size_t kBlockingThreads = 2;
  framework::Application app{framework::AppConfig{"test.remote-image", "Zarvo", "0"}, 2, kBlockingThreads};
  testing::declare_main_window_commands(app, {"fetch_remote_image", "verify_file_exists"});
  register_file_commands(app.router());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ScriptedResponse slow = ScriptedResponse::text(200, "image/png", "");
  slow.pieces = std::vector<testing::BodyPiece>{{std::chrono::milliseconds(0), png}};
  slow.before_piece = held.hold();
  server.on("/slow.png", slow);

  std::vector<std::future<framework::CommandResult>> fetches;
  // As many fetches as there are blocking threads: if each held one, none would be left for the
  // probe.
  for (std::size_t i = 0; i < kBlockingThreads; ++i)
    fetches.push_back(testing::dispatch_command(app, "fetch_remote_image", {{"url", server.url("/slow.png")}}));
  // Both requests must have reached the server before the probe is sent; otherwise it could be
  // answered before the fetches were under way.
  ASSERT_TRUE(server.wait_for_requests(kBlockingThreads, std::chrono::seconds(30)));
  auto probe = testing::dispatch_command(app, "verify_file_exists", {{"filePath", "/nonexistent/zarvo-probe"}});
  const bool answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The held responses are released before the assertion, so that a failure does not leave the
  // test with fetches still waiting.
  held.let_go();
  ASSERT_TRUE(answered) << "verify_file_exists waited for the held image fetches";
  // A missing file is an ordinary answer of false, not a command error.
  EXPECT_EQ(testing::ok_or_error(probe.get()), (json::Json{{"ok", false}}));
  for (auto& fetch : fetches) {
    // Waiting with a bound first keeps get() from blocking forever on a fetch that never ends.
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = testing::ok_or_error(fetch.get());
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["mimeType"], "image/png");
    EXPECT_EQ(answer["ok"]["size"], png.size());
  }
}

}  // namespace
}  // namespace zarvo::commands::files
