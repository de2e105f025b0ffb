// The desktop window end to end: a real zarvo on a private Xvfb display,
// watched through its event trace on standard output and through the screen.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/bridge_process.h"
#include "support/temp_dir.h"
#include "x_display.h"

namespace zarvo {
namespace {

using json::Json;
using testing::BridgeProcess;
using testing::TempDir;
using testing::XDisplay;

// Start-up under the sanitizers and a software-rendered web view is slow;
// these bound a hang, they are not expected durations.
constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kStepTimeout = std::chrono::seconds(60);

// Every line zarvo writes to standard output, kept so a wait for one line
// loses none of the others.
class OutputLines {
 public:
  explicit OutputLines(BridgeProcess& process) : process_(process) {}

  std::optional<std::string> wait(const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout) {
    for (const auto& line : lines_) {
      if (match(line)) return line;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = process_.read_line(left);
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      if (match(*line)) return line;
    }
  }

  // The next event `name` whose payload satisfies `match`.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
    auto line = wait(
        [&](const std::string& text) {
          auto parsed = json::parse(text);
          return parsed && parsed->is_object() && parsed->value("event", "") == name && match((*parsed)["payload"]);
        },
        timeout);
    if (!line) return std::nullopt;
    return (*json::parse(*line))["payload"];
  }

 private:
  BridgeProcess& process_;
  std::vector<std::string> lines_;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return predicate();
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << display_.error(); }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_.name()},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"ZARVO_TRACE_EVENTS", "1"}};
  }
  std::filesystem::path data_dir() const { return home_.path() / "data" / ZARVO_APP_IDENTIFIER; }

  XDisplay display_;
  TempDir home_;
};

bool is_deep_link_echo(const Json& payload, const std::string& url) {
  return payload.is_object() && payload.value("event", "") == "deep-link://new-url" &&
         payload["payload"] == Json::array({url});
}

TEST_F(DesktopWindow, ShowsThePageHandsOverASecondLaunchAndExitsZeroOnClose) {
  BridgeProcess zarvo(home_.path(), {}, env(), /*headless=*/false);
  OutputLines out(zarvo);

  // The page asked is_dev through the JS bridge and reported the answer back.
  auto is_dev = out.wait_event("page://is-dev", kStartTimeout);
  ASSERT_TRUE(is_dev) << zarvo.stderr_text();
  EXPECT_EQ(*is_dev, Json::parse(R"({"value":false})"));

  auto window = display_.wait_window("Zarvo", kStepTimeout);
  ASSERT_TRUE(window);
  auto attrs = display_.attributes(*window);
  // The minimum size wins over the smaller initial height.
  EXPECT_GE(attrs.width, 600);
  EXPECT_GE(attrs.height, 680);

  // The answer is on screen: the page paints it as a green badge.
  testing::Screenshot shot;
  bool badge = eventually(
      [&] {
        shot = display_.screenshot();
        return shot.count_colour(0x2e, 0x7d, 0x32) > 100;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(shot.save_png(std::filesystem::path(ZARVO_ARTIFACT_DIR) / "main-window.png"));
  EXPECT_TRUE(badge) << "the answered badge is not on the screen; see " ZARVO_ARTIFACT_DIR "/main-window.png";

  // A second launch with a link: it hands over and exits 0, the link reaches
  // the first instance's page, which gets the focus back.
  Window own = display_.focus_own_window();
  ASSERT_EQ(display_.focused_top_level(), own);
  const std::string link = "zarvo://open/chat?id=7";
  {
    BridgeProcess second(home_.path(), {link}, env(), /*headless=*/false);
    EXPECT_EQ(second.wait_exit(kStepTimeout), 0) << second.stderr_text();
  }
  auto line = out.wait([](const std::string& l) { return l.starts_with("a new app instance was opened with "); },
                       kStepTimeout);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "a new app instance was opened with [\"" + testing::zarvo_binary().string() + "\", \"" + link +
                       "\"] and the deep link event was already triggered");
  EXPECT_TRUE(out.wait_event("page://event", kStepTimeout,
                             [&](const Json& payload) { return is_deep_link_echo(payload, link); }));
  EXPECT_TRUE(eventually([&] { return display_.focused_top_level() == *window; }, std::chrono::seconds(10)));

  // The setup hook told the desktop who handles "zarvo" links.
  auto entry = home_.path() / "data" / "applications" / "zarvo-handler.desktop";
  EXPECT_NE(testing::read_file(entry).find("MimeType=x-scheme-handler/zarvo;"), std::string::npos);
  EXPECT_NE(testing::read_file(home_.path() / "config" / "mimeapps.list")
                .find("x-scheme-handler/zarvo=zarvo-handler.desktop"),
            std::string::npos);

  // Closing the window ends the process with 0 and keeps its geometry.
  display_.request_close(*window);
  EXPECT_EQ(zarvo.wait_exit(kStepTimeout), 0) << zarvo.stderr_text();
  auto state = json::parse(testing::read_file(data_dir() / ".window-state.json"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["main"]["width"], attrs.width);
  EXPECT_EQ((*state)["main"]["height"], attrs.height);
}

TEST_F(DesktopWindow, StartUpLinkReachesThePageAndSavedGeometryIsRestored) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / ".window-state.json")
      << R"({"main":{"x":40,"y":50,"width":700,"height":720,"maximized":false}})";

  const std::string link = "zarvo://start/1";
  BridgeProcess zarvo(home_.path(), {link}, env(), /*headless=*/false);
  OutputLines out(zarvo);
  // Sent during set-up, before the page listened: held for it, not lost.
  EXPECT_TRUE(out.wait_event("page://event", kStartTimeout,
                             [&](const Json& payload) { return is_deep_link_echo(payload, link); }))
      << zarvo.stderr_text();

  auto window = display_.wait_window("Zarvo", kStepTimeout);
  ASSERT_TRUE(window);
  auto attrs = display_.attributes(*window);
  EXPECT_EQ(attrs.width, 700);
  EXPECT_EQ(attrs.height, 720);
  EXPECT_EQ(attrs.x, 40);
  EXPECT_EQ(attrs.y, 50);

  display_.request_close(*window);
  EXPECT_EQ(zarvo.wait_exit(kStepTimeout), 0) << zarvo.stderr_text();
}

TEST(DesktopFallback, WithoutADisplayItServesTheBridgeAndSaysSo) {
  TempDir home;
  BridgeProcess zarvo(home.path(), {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, /*headless=*/false);
  EXPECT_EQ(zarvo.call("is_dev")["ok"], false);
  zarvo.close_input();
  EXPECT_EQ(zarvo.wait_exit(), 0);
  EXPECT_NE(zarvo.stderr_text().find("zarvo: no display is set; serving the headless bridge on standard input and output"),
            std::string::npos);
}

}  // namespace
}  // namespace zarvo
