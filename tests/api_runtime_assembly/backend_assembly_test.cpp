/*
 * Checks how a run's configuration is put together from a seed, the stored assistants and the user
 * settings, and how the tools of MCP servers are gathered into a catalogue. The catalogue tests
 * call the loader directly with a fake server registry whose readiness depends on the clock or on
 * which servers were asked. The assembly tests write store files into a temporary data directory,
 * run the assembly through an application handle, then look at the snapshot and the last developer
 * log entry. The remaining tests feed seeds and assistants to the normalising functions without
 * files.
 */
#include "api/runtime_assembly/backend_assembly.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/runtime_assembly/runtime_snapshot.h"
#include "database/app_database.h"
#include "dev_logger/dev_log_test_support.h"
#include "framework/application.h"
#include "support/temp_dir.h"

namespace zarvo::api {
namespace {

// A registry of fake servers; each connects after `delay` or fails with its error.
class FakeMcp final : public McpServerAccess {
 public:
  // Tests fill this by position: name, enabled, delay, error, tools. The last two fields keep
  // their defaults until `connect` sets them.
  struct Server {
    std::string name;
    bool enabled = true;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> error;  // the connection fails with this last error
    std::vector<McpToolInfo> tools;
    std::chrono::steady_clock::time_point started{};
    bool connect_called = false;
  };
  std::map<std::string, Server> servers;
  // When set, no server is ready before every server was asked to connect:
  // a loader that waits for one before asking the next never sees one ready.
  bool ready_once_all_asked = false;
  std::mutex mutex;

  // The state is worked out afresh on each look, so no background thread is needed. With a delay
  // of zero a server is ready on the first look after `connect`.
  std::optional<McpServerEntry> server(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = servers.find(id);
    if (it == servers.end()) return std::nullopt;
    const auto& s = it->second;
    McpServerEntry e{s.name, s.enabled, false, false, std::nullopt};
    // A server nobody asked to connect reports neither connecting nor connected, so a loader that
    // merely watches gets nowhere.
    if (s.connect_called) {
      bool ready = std::chrono::steady_clock::now() - s.started >= s.delay;
      if (ready_once_all_asked) {
        // Replaces the clock rule: the delays no longer count, just whether every server in the
        // map was asked.
        ready = std::all_of(servers.begin(), servers.end(), [](const auto& entry) { return entry.second.connect_called; });
      }
      e.connecting = !ready;
      // A failing server passes through the same connecting phase and then shows its error in
      // place of a connection.
      e.connected = ready && !s.error;
      if (ready && s.error) e.last_error = s.error;
    }
    return e;
  }
  std::expected<void, std::string> connect(const std::string& id) override {
    std::lock_guard lock(mutex);
    // `at` throws for an id that is not in the map, so trying to connect an unknown server makes
    // the test fail instead of adding an entry.
    auto& s = servers.at(id);
    s.connect_called = true;
    s.started = std::chrono::steady_clock::now();
    // Succeeds even for a server that will fail; the failure appears later, through `last_error`
    // in `server`.
    return {};
  }
  // Takes no lock itself because `server` locks the mutex for each entry, and a `std::mutex` must
  // not be locked twice by one thread.
  std::expected<std::vector<McpToolInfo>, std::string> list_tools() override {
    std::vector<McpToolInfo> out;
    for (const auto& [id, s] : servers) {
      if (server(id)->connected) out.insert(out.end(), s.tools.begin(), s.tools.end());
    }
    return out;
  }
};

// Each id is switched on for the assistant. Whether the server itself is enabled is set in the
// fake, so the two switches can disagree, as for `off` below.
PersistedAssistant assistant_with_servers(std::initializer_list<const char*> ids) {
  PersistedAssistant a;
  a.uuid = "a1";
  for (const char* id : ids) a.mcp_settings.push_back({id, true, {}});
  return a;
}

// The values are the budget for the whole load, the pause between looks and the number of looks.
// Fifty looks 5 ms apart take about 250 ms, well inside the budget of 3000 ms.
McpCatalogTiming fast_timing() { return McpCatalogTiming{std::chrono::milliseconds(3000), std::chrono::milliseconds(5), 50}; }

TEST(McpCatalog, FailuresBecomeTheWarningAndAWorkingServerWins) {
  auto mcp = std::make_shared<FakeMcp>();
  mcp->servers["a"] = {"Alpha", true, {}, "E", {}};
  mcp->servers["b"] = {"Beta", true, {}, std::nullopt, {{"search", "Search", std::nullopt, std::nullopt, "b"}}};
  mcp->servers["off"] = {"Off", false, {}, std::nullopt, {}};
  // One server fails, one works and one is not registered. The load still succeeds, with the
  // working server's tool alone.
  auto both = load_code_mode_catalog(assistant_with_servers({"a", "b", "unknown"}), mcp, fast_timing());
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->tools.size(), 1u);
  // The binding is built from the server's name and the tool's name, `Beta` and `search`, not from
  // the id `b`.
  EXPECT_EQ(both->tools[0].binding, "Beta.search");
  EXPECT_EQ(both->servers.at(0).server_label, "Beta");

  // With no working server the failures become the error, joined by semicolons in the order the
  // assistant lists them. The unknown id adds no text.
  auto failing = load_code_mode_catalog(assistant_with_servers({"a", "off", "unknown"}), mcp, fast_timing());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Alpha: E; Off: server is globally disabled");

  // An assistant without servers gets an empty catalogue, not an error, since nothing failed.
  auto none = load_code_mode_catalog(assistant_with_servers({}), mcp, fast_timing());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tools.empty());

  PersistedAssistant blank = assistant_with_servers({"b"});
  // An id of nothing but spaces counts as missing, and the load fails although server `b` would
  // work.
  blank.uuid = "  ";
  EXPECT_EQ(load_code_mode_catalog(blank, mcp, fast_timing()).error(),
            "assistantId is required for sandbox code-mode tools");
}

TEST(McpCatalog, SlowServersConnectInParallelWithinTheCatalogueBudget) {
  // Neither server is ready until both were asked to connect: one after the
  // other, the first would never get ready.
  auto mcp = std::make_shared<FakeMcp>();
  mcp->ready_once_all_asked = true;
  mcp->servers["a"] = {"Alpha", true, {}, std::nullopt, {{"one", "", std::nullopt, std::nullopt, "a"}}};
  mcp->servers["b"] = {"Beta", true, {}, std::nullopt, {{"two", "", std::nullopt, std::nullopt, "b"}}};
  McpCatalogTiming timing{std::chrono::milliseconds(3000), std::chrono::milliseconds(10), 200};
  auto catalog = load_code_mode_catalog(assistant_with_servers({"a", "b"}), mcp, timing);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->tools.size(), 2u);

  // A server that never gets ready: the load stops waiting at its budget and says so.
  auto slow = std::make_shared<FakeMcp>();
  slow->servers["s"] = {"Slow", true, std::chrono::hours(1), std::nullopt, {}};
  // A thousand looks 10 ms apart would take ten seconds, so the 150 ms budget runs out first and
  // the error names the budget instead of the server.
  McpCatalogTiming tight{std::chrono::milliseconds(150), std::chrono::milliseconds(10), 1000};
  auto expired = load_code_mode_catalog(assistant_with_servers({"s"}), slow, tight);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "MCP servers did not answer within 150 ms; MCP tools are left out of this run");
}

TEST(McpCatalog, WaitEndsAfterItsLooksWithTheTimeoutText) {
  auto mcp = std::make_shared<FakeMcp>();
  mcp->servers["s"] = {"Slow", true, std::chrono::milliseconds(10000), std::nullopt, {}};
  // The reverse of the tight budget above: five looks 1 ms apart end long before 3000 ms, so the
  // error names the server.
  auto result = load_code_mode_catalog(assistant_with_servers({"s"}), mcp, McpCatalogTiming{std::chrono::milliseconds(3000), std::chrono::milliseconds(1), 5});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Slow: Server connection timed out");
}

class BackendAssemblyTest : public ::testing::Test {
 protected:
  // `data()` ends in the same `test.backend` that `app_` gets as its identifier, and the data home
  // is redirected here before `app_` is built. The two must stay equal for the assembly to find
  // the files a test writes.
  BackendAssemblyTest() : env_("XDG_DATA_HOME", dir_.path().string()) {
    std::filesystem::create_directories(data());
    // The default sandbox policy is on: every assembly lists the assistant's linked folders.
    EXPECT_TRUE(database::open_app_db(data()));
    // Replaces the collection of skills with an empty list, which is why the golden snapshot shows
    // a count of 0.
    options_.collect_skills = [](const SnippetStore&) { return std::vector<SkillDocument>{}; };
  }
  std::filesystem::path data() const { return dir_.path() / "test.backend"; }
  void write(std::string_view name, std::string_view text) { std::ofstream(data() / name) << text; }
  // Copies the newest entry out while the callback holds the log. With no log or an empty one the
  // result stays null, so a title comparison fails; a missing payload becomes null and a missing
  // conversation an empty string.
  json::Json last_log() {
    json::Json out;
    dev_logger::read_dev_logger([&](const dev_logger::DevLogger* log) {
      if (!log || log->size() == 0) return;
      const auto& e = *log->at(log->size() - 1);
      out = {{"title", e.title}, {"metadata", e.metadata}, {"payload", e.payload ? json::Json(*e.payload) : json::Json()},
             {"conversation", e.conversation_id.value_or("")}};
    });
    return out;
  }

  // The order of these members matters: `env_` is built from the path of `dir_`, and `app_` comes
  // after both. Destruction runs backwards, so the application is gone before the environment is
  // restored and the directory is removed.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  dev_logger::ScopedDevLog dev_log_;
  framework::Application app_{framework::AppConfig{"test.backend", "T", "0"}, 1, 1};
  BackendAssemblyOptions options_;
};

constexpr std::string_view kAssistants =
    R"({"state":{"k1":{"uuid":"k1","name":"Research Bot","model":"gpt-4o","prompt":"Hi","maxTokens":-1}}})";

TEST_F(BackendAssemblyTest, CompactSeedFindsTheAssistantByNameAndStoresNoSecrets) {
  write(ASSISTANTS_STORE, kAssistants);
  write(USER_STORE, R"({"state":{"apiKeys":{"openai":{"key":"sk-live-1","active":true}}}})");
  // The lower-case name must find `Research Bot`, whose id is `k1`. The limit of -1, here and in
  // the store, means no limit, so `maxOutputTokens` must be absent from the settings instead of
  // appearing as -1.
  json::Json seed = {{"assistantId", "research bot"}, {"modelSettings", {{"maxOutputTokens", -1}}}};
  auto snapshot = assemble_backend_runtime_config_with_timeout(app_.handle(), "conv-1", seed, options_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["assistantId"], "k1");
  EXPECT_EQ((*snapshot)["model"], "openai:gpt-4o");
  EXPECT_EQ((*snapshot)["apiKey"], "");
  EXPECT_EQ((*snapshot)["openaiApiKey"], "");
  // Searching the whole dump finds the key under any field, not just the two checked above.
  EXPECT_EQ(snapshot->dump().find("sk-live-1"), std::string::npos);
  EXPECT_FALSE((*snapshot)["settings"].contains("maxOutputTokens"));
  // Fills the key into the same snapshot, so it has to run after the checks that no key is there.
  ASSERT_TRUE(resolve_runtime_config_secrets(*snapshot, data()));
  EXPECT_EQ((*snapshot)["apiKey"], "sk-live-1");

  auto log = last_log();
  EXPECT_EQ(log["title"], "Runtime config backend assembly: compact seed consumed");
  EXPECT_EQ(log["conversation"], "conv-1");
  EXPECT_EQ(log["metadata"]["compactSeed"], true);
}

TEST_F(BackendAssemblyTest, FailuresAreLoggedAndWordedForTheInteraction) {
  struct Case {
    json::Json seed;
    std::string error;
  };
  write(ASSISTANTS_STORE, kAssistants);
  // The cases stop at different points: no assistant id at all, an id that matches no stored
  // assistant, and a model whose custom connection does not exist. The last message names the
  // model without its `custom:` prefix.
  const Case cases[] = {
      {json::Json::object(), "runtime seed has no assistant id"},
      {{{"assistant", {{"id", "nobody"}}}}, "assistant `nobody` from runtime seed not found"},
      {{{"assistantId", "k1"}, {"model", "custom:custom-connection-x-model-y"}},
       "failed to resolve custom connection for model custom-connection-x-model-y"},
  };
  // The same text must reach both the caller and the log.
  for (const auto& c : cases) {
    auto result = assemble_backend_runtime_config_with_timeout(app_.handle(), "c", c.seed, options_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    auto log = last_log();
    EXPECT_EQ(log["title"], "Runtime config backend assembly failed");
    EXPECT_EQ(log["metadata"]["error"], c.error);
  }
}

TEST_F(BackendAssemblyTest, TheTimeLimitEndsTheAssembly) {
  write(ASSISTANTS_STORE, kAssistants);
  options_.limit = std::chrono::milliseconds(50);
  // Shared ownership, because the assembly may still be running the callback when the call
  // returns; a plain local flag could be gone by then.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  options_.collect_skills = [gate](const SnippetStore&) {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<SkillDocument>{};
  };
  auto result = assemble_backend_runtime_config_with_timeout(app_.handle(), "c", {{"assistantId", "k1"}}, options_);
  // Opened before any assertion: a failing `ASSERT_FALSE` leaves the test at once, and the
  // callback would then loop forever.
  gate->store(true);
  ASSERT_FALSE(result);
  // The message is a fixed text and does not follow `options_.limit`, which is 50 ms here.
  EXPECT_EQ(result.error(), "backend runtime config assembly timed out after 8s");
  EXPECT_EQ(last_log()["metadata"]["error"], "backend runtime config assembly timed out after 8s");
}

// Nothing in the seed names the servers: an assembled run reaches the MCP
// servers the application manages, as runs of the page's own configuration do.
TEST_F(BackendAssemblyTest, AssembledRunsSeeTheApplicationsMcpServers) {
  write(ASSISTANTS_STORE, R"({"state":{"k1":{"uuid":"k1","name":"Research Bot","model":"gpt-4o","prompt":"Hi",
    "defaultMcp":true,"mcpSettings":[{"id":"gh","enabled":true}]}}})");
  auto mcp = std::make_shared<FakeMcp>();
  // Indexing creates the server with its defaults: enabled, no delay and no error, so it is ready
  // as soon as it is asked.
  mcp->servers["gh"].name = "GitHub";
  mcp->servers["gh"].tools = {{"search_issues", "Search issues", std::nullopt, std::nullopt, "gh"}};
  // The fake is handed over as a pointer to the interface, not to its own type. The test keeps a
  // share of it to see afterwards whether `connect` was called.
  app_.handle().state().manage(std::shared_ptr<McpServerAccess>(mcp));
  auto snapshot = assemble_backend_runtime_config_with_timeout(app_.handle(), "c", {{"assistantId", "k1"}}, options_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(mcp->servers["gh"].connect_called);
  EXPECT_NE(snapshot->dump().find("search_issues"), std::string::npos) << snapshot->dump();
}

TEST_F(BackendAssemblyTest, FullSnapshotFromThePageIsOnlyCompared) {
  write(ASSISTANTS_STORE, kAssistants);
  // The `tools` entry makes this a full snapshot instead of a compact seed. The assembly still
  // returns its own result, and the log receives the differences.
  json::Json seed = {{"assistantId", "k1"}, {"tools", json::Json::array()}};
  auto backend = assemble_backend_runtime_config_with_timeout(app_.handle(), "c", seed, options_);
  ASSERT_TRUE(backend) << backend.error();
  auto log = last_log();
  // The exact count depends on the fields of the assembled snapshot, so a change to those fields
  // can change it.
  EXPECT_EQ(log["title"], "Runtime config shadow diff: 11 difference(s)");
  auto diffs = json::parse(log["payload"].get<std::string>());
  ASSERT_TRUE(diffs);
  EXPECT_EQ((*diffs)["diffs"][0]["path"], "$.assistantName");
  // Both sides are written as text, and a value that one side lacks appears as `null`.
  EXPECT_EQ((*diffs)["diffs"][0]["input"], "null");

  // Masked keys and empty arrays never differ.
  json::Json page = *backend;
  json::Json mine = *backend;
  // Each pair below differs in a way that must not be reported: two different keys, two values of
  // an authorization header, and an empty list against no list.
  page["apiKey"] = "page-key";
  mine["apiKey"] = "backend-key";
  page["settings"]["customHeaders"] = json::Json::array({{{"key", "Authorization"}, {"value", "a"}}});
  mine["settings"]["customHeaders"] = json::Json::array({{{"key", "Authorization"}, {"value", "b"}}});
  page["subagents"] = json::Json::array();
  mine.erase("subagents");
  EXPECT_TRUE(shadow_diff(page, mine).empty());
  json::Json many = json::Json::object();
  json::Json other = json::Json::object();
  // Padding to three digits makes the sorted order of the names match the numbers, so `k000` comes
  // first.
  for (int i = 0; i < 300; ++i) many[fmt::format("k{:03}", i)] = i;
  // All 300 keys differ, but the list stops at 200.
  EXPECT_EQ(shadow_diff(many, other).size(), 200u);
  EXPECT_EQ(shadow_diff(many, other)[0], (json::Json{{"path", "$.k000"}, {"input", "0"}, {"backend", "null"}}));
}

TEST(EffectiveModes, SeedThenSnippetThenAssistant) {
  PersistedAssistant a;
  a.default_online = true;
  a.default_docs = true;
  NormalizedRuntimeSeed seed;
  // Without a snippet the assistant's defaults count. MCP is on although this test does not set
  // it, so it is on by default, while image is off.
  auto m = effective_modes(seed, a, nullptr);
  EXPECT_TRUE(m.online && m.mcp && m.docs);
  EXPECT_FALSE(m.image);
  // An empty snippet does not fall back to the assistant: it turns off the modes the assistant had
  // on.
  PersistedSnippet snippet;
  m = effective_modes(seed, a, &snippet);
  EXPECT_FALSE(m.online || m.mcp || m.docs || m.memory || m.history);
  // What the seed sets wins over the snippet, so docs come back on.
  seed.documents = true;
  seed.image_generation = true;
  m = effective_modes(seed, a, &snippet);
  EXPECT_TRUE(m.docs && m.image);
}

TEST(SeedNormalisation, ModelReferencesAndFlags) {
  PersistedAssistant a;
  a.model = "claude-3";
  struct Case {
    json::Json seed;
    std::string kind, model, ref;
  };
  // A bare name gets its provider deduced. A prefix gives the kind in lower case but keeps its
  // spelling in the reference, unless `providerKind` supplies the kind as written. A `snapshotId`
  // replaces the `id`, and a blank model falls back to the assistant's `claude-3`.
  const Case cases[] = {
      {{{"model", "gpt-4o"}}, "openai", "gpt-4o", "openai:gpt-4o"},
      {{{"model", "Anthropic:claude-x"}}, "anthropic", "claude-x", "Anthropic:claude-x"},
      {{{"model", "Anthropic:claude-x"}, {"providerKind", "Anthropic"}}, "Anthropic", "claude-x", "Anthropic:claude-x"},
      {{{"model", {{"provider", "xai"}, {"id", "grok-4"}}}}, "xai", "grok-4", "xai:grok-4"},
      {{{"model", {{"provider", "xai"}, {"id", "grok-4"}, {"snapshotId", "s1"}}}}, "xai", "s1", "xai:s1"},
      {{{"model", "  "}}, "anthropic", "claude-3", "anthropic:claude-3"},
  };
  for (const auto& c : cases) {
    auto r = resolve_seed_model(c.seed, a);
    EXPECT_EQ(r.provider_kind, c.kind) << c.seed.dump();
    EXPECT_EQ(r.model, c.model) << c.seed.dump();
    EXPECT_EQ(r.model_ref, c.ref) << c.seed.dump();
  }
  // 4294967296 is one more than 32 unsigned bits hold, so the limit is dropped instead of wrapping
  // to 0. For the modes, `mcpTools` false beats the `mcp` true in `modeScope`, while `"yes"` is
  // not a boolean and so `memory` is taken from `modeScope`.
  auto n = normalize_runtime_seed({{"settings", {{"temperature", 1}, {"maxOutputTokens", 4294967296}}},
                                   {"modes", {{"mcpTools", false}, {"memory", "yes"}}},
                                   {"modeScope", {{"mcp", true}, {"memory", true}}}});
  EXPECT_EQ(n.temperature, 1.0f);
  EXPECT_FALSE(n.max_output_tokens);
  EXPECT_EQ(n.mcp_tools, false);
  EXPECT_EQ(n.memory, true);
}

}  // namespace
}  // namespace zarvo::api

namespace zarvo::api {
namespace {

// The stored snapshot of a compact seed, from fixture stores: every key but the
// tool schemas and the instruction texts, which have golden tests of their own.
TEST_F(BackendAssemblyTest, GoldenSnapshotFromFixtureStores) {
  write(ASSISTANTS_STORE, R"({"state":{"k1":{"uuid":"k1","name":"Research Bot","model":"gpt-4o","prompt":"Hi",
    "defaultHistory":true,"maxTokens":2048,"reasoning":{"effort":"medium"},
    "imageGeneration":{"enabled":true,"model":"gpt-image-1"},
    "nativeToolsSettings":{"zarvo_fs_write":{"trusted_folders":["notes"]}}}}})");
  write(USER_STORE, R"({"state":{"name":"Ann","apiKeys":{"openai":{"key":"sk-live-1","active":true},
    "openrouter":{"key":"or-1","active":true}}}})");
  // A fixed day keeps the result independent of the date on which the test runs.
  options_.clock = LocalClock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 5}, ""};
  // `notes` is trusted both in the store and in this seed but must appear once in the result. The
  // mentioned path leaves out title, type and writable, which the snapshot fills with null, null
  // and false.
  json::Json seed = json::Json::parse(R"({"assistant":{"id":"k1"},"model":{"provider":"openai","id":"gpt-4o",
    "contextWindow":128000},"modes":{"imageGeneration":true},"uiMetadata":{"trigger":"send"},
    "sessionPolicy":{"trustedWriteFolders":["notes","drafts"]},
    "requestContext":{"mentionedPaths":[{"path":"uploads/a.txt","mount":"uploads","source":"upload"}]}})");
  auto snapshot = assemble_backend_runtime_config_with_timeout(app_.handle(), "c", seed, options_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  json::Json rest = *snapshot;
  // Works on a copy, because the checks at the end still need the tools and the whole text of the
  // snapshot.
  for (auto key : {"tools", "promptAssembly", "tokenEstimate", "sandboxPolicy"}) rest.erase(key);
  // The temperature is 0.7 held as a float and widened to a double, hence the long digits.
  // Comparing the whole text also catches a field that is added, lost or renamed.
  EXPECT_EQ(rest.dump(2), R"({
  "aiPlanApiKey": "",
  "apiKey": "",
  "assistantId": "k1",
  "assistantName": "Research Bot",
  "contextWindow": 128000,
  "imageGenerationApiKey": "",
  "imageGenerationBackend": "openai",
  "imageGenerationModel": "gpt-image-2",
  "mcpCodeMode": {
    "catalog": {
      "servers": [],
      "tools": []
    },
    "enabled": false,
    "serverCount": 0,
    "servers": [],
    "toolCount": 0
  },
  "mentionedPaths": [
    {
      "mount": "uploads",
      "path": "uploads/a.txt",
      "source": "upload",
      "title": null,
      "type": null,
      "writable": false
    }
  ],
  "modeScope": {
    "docs": false,
    "history": true,
    "image": true,
    "mcp": false,
    "memory": false,
    "online": false
  },
  "model": "gpt-4o",
  "openaiApiKey": "",
  "provider": "openai",
  "providerKind": "openai",
  "settings": {
    "maxOutputTokens": 2048,
    "maxStepCount": 100,
    "reasoning": {
      "effort": "medium"
    },
    "temperature": 0.699999988079071,
    "topP": 1.0,
    "webSearchEnabled": false
  },
  "skillCatalog": {
    "count": 0,
    "enabled": false,
    "skills": [],
    "toolName": "zarvo_use_skill"
  },
  "subagentTargets": [],
  "subagents": [],
  "system": "Hi",
  "toolChoice": "auto",
  "trigger": "send",
  "trustedWriteFolders": [
    "notes",
    "drafts"
  ]
})");
  // Collected in the order of the snapshot, so the comparison covers the order of the tools as
  // well as their names.
  std::vector<std::string> tools;
  for (const auto& t : (*snapshot)["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
  // With the MCP mode off the tool list goes straight to the file, memory and
  // history tools: no image or delegation tools.
  EXPECT_EQ(tools, (std::vector<std::string>{"zarvo_history_read", "zarvo_history_search"}));
  // The snapshot must not carry either provider's key, including the one for `openrouter`, which
  // this run's model does not use.
  EXPECT_EQ(snapshot->dump().find("sk-live-1"), std::string::npos);
  EXPECT_EQ(snapshot->dump().find("or-1"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::api
