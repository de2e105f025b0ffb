/*
 * Runs the application's queued work, its windows and their pages' messages on one GTK main loop.
 * Posted work wakes that loop through a GLib source whose handler `on_wake` drains the queue and
 * quits once it yields an exit code. Page messages pass from `on_script_message` to
 * `on_page_message`, and answers and events return as scripts through `run_script`. The page map
 * has no lock, so callbacks that may arrive on other threads post to the loop first.
 * `open_display` must succeed before `run_page_host`, and `run` takes back its hooks before it
 * destroys the windows.
 */
#include "window/page_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "window/asset_table.h"
#include "window/js_bridge.h"
#include "window/window_state.h"

namespace zarvo::window {

namespace {

// Events sent before the page listened to their name are held for it (a
// deep link given on the command line arrives before the page has loaded),
// a few per name and for a bounded number of names.
constexpr std::size_t kHeldPerEvent = 16;
// With 16 payloads a name this bounds one page to 64 * 16 = 1024 held payloads.
constexpr std::size_t kHeldEventNames = 64;

// The origin must be followed by the end of the text or a '/', so a longer host name that merely
// begins with the origin does not pass. Null is not a page address.
bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  if (!text.starts_with(kPageOrigin)) return false;
  text.remove_prefix(kPageOrigin.size());
  return text.empty() || text.starts_with('/');
}

// Leading slashes are dropped so that "index.html" and "/index.html" give the same address; an
// empty path gives the origin and a single '/'. The result therefore passes `is_page_uri`, which
// the navigation policy demands.
std::string page_uri(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", kPageOrigin, path);
}

// The body moves to the heap because WebKit reads the stream after this function has returned. The
// GBytes borrows the string's buffer and deletes the string with its last reference, so `owned`
// must not be used after the unrefs at the end.
void respond(WebKitURISchemeRequest* request, guint status, std::string_view content_type, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class PageHost;

// Signal handlers get the address of this struct as their user data, so it must neither move nor
// be freed before its window is destroyed.
struct PageView {
  PageHost* host = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Names the current document has listened to. A name in here has no entry in `held`: listening
  // takes the entry out, and `deliver_event` holds payloads just for names that are absent here.
  std::set<std::string, std::less<>> listened;
  std::map<std::string, std::deque<std::string>, std::less<>> held;
};

class PageHost {
 public:
  PageHost(framework::Application& app, std::filesystem::path state_file)
      : app_(app), state_file_(std::move(state_file)) {}

  int run(std::vector<framework::WindowConfig> windows);

  // Signal handlers, on the GTK (loop) thread.
  void on_asset_request(WebKitURISchemeRequest* request);
  void on_page_message(PageView& page, std::string_view text);
  void on_close_request(PageView& page) { app_.windows().request_close(page.label); }

 private:
  void create_window(const framework::WindowConfig& config);
  PageView* find(std::string_view label);
  bool present(std::string_view label);
  void close(std::string_view label);
  void deliver_event(const std::string& event, const std::string& payload);
  void deliver_answer(const std::string& label, std::int64_t id, const framework::CommandResult& result);
  void run_script(PageView& page, const std::string& script);
  void save_states();
  static gboolean on_wake(gpointer self);

  framework::Application& app_;
  std::filesystem::path state_file_;
  AssetTable assets_;
  WindowStates states_;
  // Created in `run` before the first web view and released there after the last window is
  // destroyed.
  WebKitWebContext* context_ = nullptr;
  GMainLoop* main_loop_ = nullptr;
  std::map<std::string, std::unique_ptr<PageView>, std::less<>> pages_;
  // True from the moment a wake source is queued until `on_wake` starts, so a burst of posts
  // shares one source.
  std::atomic<bool> wake_pending_{false};
  int exit_code_ = 0;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageHost*>(self)->on_asset_request(request);
}

// Runs on the GTK thread for each message on the channel. The text is copied into a std::string so
// that the GLib buffer can be freed before the message is handled.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  // Only our own page reaches the application; a document from anywhere else
  // that got into the view is answered with silence.
  if (!is_page_uri(webkit_web_view_get_uri(page->view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  page->host->on_page_message(*page, message);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another class and must leave before the navigation cast below. FALSE
  // hands them to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The view shows our page and nothing else: no navigation elsewhere and no
  // new windows, whatever a link in rendered content says.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The type is checked along with the address, so a request for a new window is refused even when
  // it points at our own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageView*>(data)->listened.clear();
}

// TRUE stops GTK from destroying the window itself. The later `gtk_widget_destroy` in `close`
// emits no delete-event, so the close is not asked for twice.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  page->host->on_close_request(*page);
  return TRUE;  // the registry decides, and closes through the host when it may
}

void PageHost::on_asset_request(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // An address that does not parse counts as not local, and g_strcmp0 accepts a null host. The
  // result is worked out here because the GUri is released on the next line.
  bool local = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  if (uri) g_uri_unref(uri);
  // Paths arrive percent-encoded; the table holds them as written.
  gchar* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  // The unescaped path is null when an escape is malformed or stands for a NUL byte ("%00"), and
  // must not reach the table. Both refusals become a 404 with their reason as the body.
  auto served = !local ? std::unexpected(std::string("unknown host"))
                : path ? assets_.serve(path)
                       : std::unexpected(std::string("malformed path"));
  g_free(path);
  if (!served) {
    respond(request, 404, "text/plain; charset=utf-8", served.error());
    return;
  }
  respond(request, 200, served->content_type, std::move(served->body));
}

// A message that fails to parse is still answered when its id could be read, since the page's
// promise would otherwise never settle. Without an id there is nothing to answer, and it is
// dropped.
void PageHost::on_page_message(PageView& page, std::string_view text) {
  auto message = parse_page_message(text);
  if (!message) {
    if (message.error().id) deliver_answer(page.label, *message.error().id, std::unexpected(message.error().message));
    return;
  }
  switch (message->kind) {
    case PageMessageKind::Invoke: {
      framework::Invocation call;
      call.command = std::move(message->name);
      call.args = std::move(message->value);
      call.window = page.label;
      // Through the loop's queue, like the bridge: a call that arrives while the
      // setup hook is still queued waits for it.
      app_.loop().post([this, call = std::move(call), id = message->id]() mutable {
        // Copied before `call` is moved away. The answer carries the label and not the PageView
        // pointer, because the window may be closed while the command runs; `deliver_answer` then
        // finds no page and does nothing.
        std::string label = call.window;
        app_.dispatch(std::move(call), [this, label, id](framework::CommandResult result) {
          if (app_.loop().on_loop_thread()) {
            deliver_answer(label, id, result);
          } else {
            app_.loop().post([this, label, id, result = std::move(result)] { deliver_answer(label, id, result); });
          }
        });
      });
      break;
    }
    case PageMessageKind::Listen: {
      page.listened.insert(message->name);
      auto held = page.held.find(message->name);
      if (held != page.held.end()) {
        // The payloads are taken out and their entry erased before any script is queued, so a
        // second listen for the same name does not replay them. They go out oldest first.
        auto payloads = std::move(held->second);
        page.held.erase(held);
        for (const auto& payload : payloads) run_script(page, event_script(message->name, payload));
      }
      break;
    }
    case PageMessageKind::Emit:
      // Goes through the application's handle, the object on which `run` registers its own
      // listener, and not straight to `deliver_event`.
      app_.handle().emit(message->name, json::dump(message->value));
      break;
  }
}

// The pointer holds until the page leaves `pages_`, so look it up again in every posted task
// instead of keeping it.
PageView* PageHost::find(std::string_view label) {
  auto it = pages_.find(label);
  return it == pages_.end() ? nullptr : it->second.get();
}

// No callback is given, so the outcome of the script is not reported and the call returns before
// the script has run.
void PageHost::run_script(PageView& page, const std::string& script) {
  webkit_web_view_evaluate_javascript(page.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void PageHost::deliver_answer(const std::string& label, std::int64_t id, const framework::CommandResult& result) {
  if (PageView* page = find(label)) run_script(*page, answer_script(id, result));
}

// Each page decides for itself: one that listens gets the script now, another one keeps the
// payload until its listen message comes.
void PageHost::deliver_event(const std::string& event, const std::string& payload) {
  for (auto& [label, page] : pages_) {
    if (page->listened.contains(event)) {
      run_script(*page, event_script(event, payload));
      continue;
    }
    auto held = page->held.find(event);
    if (held == page->held.end()) {
      // The limit stops new names only. With 64 names held, a 65th is dropped for this page, while
      // the 64 known ones still take payloads.
      if (page->held.size() >= kHeldEventNames) continue;
      held = page->held.emplace(event, std::deque<std::string>{}).first;
    }
    held->second.push_back(payload);
    // The 17th payload brings the size to 17 and pushes out the first, so the newest 16 remain.
    if (held->second.size() > kHeldPerEvent) held->second.pop_front();
  }
}

bool PageHost::present(std::string_view label) {
  PageView* page = find(label);
  if (!page) return false;
  gtk_window_present(page->window);
  return true;
}

void PageHost::close(std::string_view label) {
  auto it = pages_.find(label);
  if (it == pages_.end()) return;
  // The page leaves the map first, so no lookup finds it while its widgets go down. The local
  // owner keeps the PageView alive until the destroy call has returned, as the signal handlers
  // still point at it.
  auto page = std::move(it->second);
  pages_.erase(it);
  gtk_widget_destroy(GTK_WIDGET(page->window));
}

void PageHost::create_window(const framework::WindowConfig& config) {
  auto page = std::make_unique<PageView>();
  page->host = this;
  page->label = config.label;

  page->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(page->window, config.title.c_str());
  gtk_window_set_default_size(page->window, config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(page->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (auto saved = states_.find(config.label); saved != states_.end()) {
    const WindowGeometry& g = saved->second;
    // An entry can have no size: a window that was maximised when its first entry was made is
    // saved as 0 by 0 with `maximized` set. The configured size then stays as the one to return
    // to.
    if (g.width > 0 && g.height > 0) {
      gtk_window_set_default_size(page->window, static_cast<int>(g.width), static_cast<int>(g.height));
    }
    gtk_window_move(page->window, g.x, g.y);
    if (g.maximized) gtk_window_maximize(page->window);
  }

  // The bridge script, the message channel and the signal handlers are all in place before the
  // address is loaded at the end, so the first document already finds the bridge. The script goes
  // into the top frame and not into frames inside it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(ipc_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  std::string channel(kMessageChannel);
  // The signal's detail is the channel name, so both must be built from the same string.
  // Connecting before the channel is registered leaves no gap in which a message would go unheard.
  g_signal_connect(content, fmt::format("script-message-received::{}", channel).c_str(),
                   G_CALLBACK(on_script_message), page.get());
  webkit_user_content_manager_register_script_message_handler(content, channel.c_str());

  page->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so this one can go.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(page->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page.get());
  g_signal_connect(page->window, "delete-event", G_CALLBACK(on_delete_event), page.get());

  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  gtk_widget_show_all(GTK_WIDGET(page->window));
  webkit_web_view_load_uri(page->view, page_uri(config.url).c_str());
  // Moving the unique_ptr leaves the PageView where it is, so the addresses given to the handlers
  // above stay valid.
  pages_.emplace(config.label, std::move(page));
}

// Updates the states that `run` loaded, so a label without an open window keeps its former entry.
// Needs living widgets and must run before the windows are destroyed.
void PageHost::save_states() {
  for (auto& [label, page] : pages_) {
    WindowGeometry& g = states_[label];
    // A maximised window keeps the size and place it returns to.
    g.maximized = gtk_window_is_maximized(page->window);
    // Skipping here keeps the earlier numbers: a window saved as 800 by 600 and now maximised
    // still has 800 by 600 in its entry.
    if (g.maximized) continue;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(page->window, &x, &y);
    gtk_window_get_size(page->window, &width, &height);
    g.x = x;
    g.y = y;
    g.width = static_cast<std::uint32_t>(width);
    g.height = static_cast<std::uint32_t>(height);
  }
  if (auto saved = save_window_states(state_file_, states_); !saved) {
    std::fprintf(stderr, "cannot save the window state: %s\n", saved.error().c_str());
  }
}

// Removes its own source each time; the next post queues a new one through the wake hook.
gboolean PageHost::on_wake(gpointer data) {
  auto* self = static_cast<PageHost*>(data);
  // Cleared first: work posted while this batch runs schedules the next one.
  self->wake_pending_.store(false);
  if (auto code = self->app_.loop().run_pending()) {
    self->exit_code_ = *code;
    g_main_loop_quit(self->main_loop_);
  }
  return G_SOURCE_REMOVE;
}

// The order matters: the loop is bound to this thread and its wake hook set before `start`, and
// the host and listener are registered before any work can run. Teardown takes the hooks back
// first, because their lambdas point at this object.
int PageHost::run(std::vector<framework::WindowConfig> windows) {
  states_ = load_window_states(state_file_);

  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder the web view keeps its storage in memory, and nothing of it outlasts the
  // run.
  if (auto dir = app_.handle().app_data_dir()) {
    auto base = (*dir / "webview").string();
    auto cache = (*dir / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                        scheme.c_str());

  main_loop_ = g_main_loop_new(nullptr, FALSE);
  auto& loop = app_.loop();
  loop.bind_current_thread();
  // May be called from any thread: `exchange` lets just the first caller since the last wake add a
  // source. The default priority puts this work level with GTK's events, where the usual idle
  // priority would leave it waiting behind them.
  loop.set_wake([this] {
    if (!wake_pending_.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, &PageHost::on_wake, this, nullptr);
  });

  framework::WindowRegistry::Host host;
  // From another thread the answer is true before the window has been looked up, so it means
  // "queued" there and "found" on the loop thread. The label is copied because the view may not
  // outlive the call.
  host.focus = [this](std::string_view label) {
    if (app_.loop().on_loop_thread()) return present(label);
    app_.loop().post([this, label = std::string(label)] { present(label); });
    return true;
  };
  host.close = [this](std::string_view label) {
    if (app_.loop().on_loop_thread()) return close(label);
    app_.loop().post([this, label = std::string(label)] { close(label); });
  };
  app_.windows().set_host(std::move(host));

  auto listener = app_.handle().listen([this](std::string_view event, std::string_view payload) {
    if (app_.loop().on_loop_thread()) {
      deliver_event(std::string(event), std::string(payload));
      return;
    }
    app_.loop().post([this, event = std::string(event), payload = std::string(payload)] {
      deliver_event(event, payload);
    });
  });

  // The windows exist before the setup hook runs (it looks up "main").
  app_.start(windows);
  // Posted work waits for the main loop below, so `on_wake` cannot run any of it before these
  // windows are in `pages_`.
  for (const auto& config : windows) create_window(config);

  g_main_loop_run(main_loop_);

  // The loop has ended: no more work runs on this thread, so nothing may wake
  // a host that is going away.
  loop.set_wake({});
  app_.handle().unlisten(listener);
  app_.windows().set_host({});
  save_states();
  // Windows go before their PageViews, which the handlers point at, and the web context goes after
  // the views that use it.
  for (auto& [label, page] : pages_) gtk_widget_destroy(GTK_WIDGET(page->window));
  pages_.clear();
  g_object_unref(context_);
  g_main_loop_unref(main_loop_);
  return exit_code_;
}

}  // namespace

// An empty variable counts as unset. `gtk_init_check` returns failure where `gtk_init` would end
// the process, so the caller gets a reason.
std::expected<void, std::string> open_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return std::unexpected(std::string("no display is set"));
  if (!gtk_init_check(nullptr, nullptr)) {
    // `wayland` cannot be null here: when DISPLAY is unset or empty, the check above has already
    // required a non-empty WAYLAND_DISPLAY.
    return std::unexpected(fmt::format("cannot open the display {}", x11 && *x11 ? x11 : wayland));
  }
  return {};
}

int run_page_host(framework::Application& app, std::vector<framework::WindowConfig> windows,
                  const std::filesystem::path& state_file) {
  // The host lives in this stack frame, which is why `run` has to withdraw the wake hook, the
  // listener and the window callbacks before it returns.
  PageHost host(app, state_file);
  return host.run(std::move(windows));
}

}  // namespace zarvo::window
