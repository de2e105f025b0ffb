// The provider key of a stored run comes from the settings stores.
#include <gtest/gtest.h>

#include "api/runtime_assembly/runtime_snapshot.h"
#include "runtime/executor/run_secrets.h"

namespace zarvo::runtime::executor {
namespace {

TEST(RunSecretsTest, KeyComesFromTheStoresEvenWhenTheSnapshotHasNoEntry) {
  api::SettingsStores stores;
  stores.user = api::PersistedUser{};
  stores.user->api_keys["openai"] = {"sk-live-1", true};
  stores.user->api_keys["anthropic"] = {"sk-ant-1", false};

  struct Case {
    const char* snapshot;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({"model": "gpt-4o", "providerKind": "openai", "apiKey": ""})", "sk-live-1"},
      {R"({"model": "gpt-4o", "providerKind": "openai"})", "sk-live-1"},
      {R"({"model": "gpt-4o"})", "sk-live-1"},
      {R"({"model": "claude-x"})", std::nullopt},  // the saved key is not active
  };
  for (const auto& c : cases) {
    auto snapshot = json::Json::parse(c.snapshot);
    ASSERT_TRUE(resolve_run_secrets(snapshot, stores).has_value()) << c.snapshot;
    if (c.key) {
      EXPECT_EQ(snapshot.value("apiKey", std::string()), *c.key) << c.snapshot;
    } else {
      EXPECT_FALSE(snapshot.contains("apiKey")) << c.snapshot;
    }
    EXPECT_EQ(snapshot.contains("providerKind"), json::Json::parse(c.snapshot).contains("providerKind"))
        << "the provider name is only borrowed for the lookup";
  }
}

TEST(RunSecretsTest, EveryHeaderIsStoredBlankAndThePagesOwnSecretsServeItsRun) {
  const auto sent = json::Json::parse(R"({"model": "gpt-4o", "providerKind": "openai", "apiKey": "sk-page",
    "settings": {"connectionId": "conn", "baseUrl": "http://127.0.0.1:1/v1", "customHeaders": [{"key": "Authorization", "value": "Bearer a-1"},
                                                           {"key": "x-api-key", "value": "k-1"}]},
    "remoteAction": {"webhook": "http://127.0.0.1:1/hook", "headers": [{"key": "X-Hook-Secret", "value": "hook-1"}]}})");
  auto stored = sent;
  auto taken = api::strip_runtime_config_secrets(stored);
  const auto text = stored.dump();
  for (auto secret : {"sk-page", "a-1", "k-1", "hook-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  api::SettingsStores stores;
  stores.user = api::PersistedUser{};
  stores.user->api_keys["openai"] = {"sk-store", true};
  stores.connections.push_back(api::PersistedCustomConnection{
      "conn", "Local", "http://127.0.0.1:1/v1", {{"Authorization", "Bearer a-1"}, {"x-api-key", "k-1"}}, {{"m"}}, true,
      false, std::nullopt});

  // Another process, or a run it does not know: the stores only.
  auto from_stores = stored;
  ASSERT_TRUE(resolve_run_secrets(from_stores, stores, "run_other").has_value());
  EXPECT_EQ(from_stores["apiKey"], "sk-store");
  EXPECT_EQ(from_stores["settings"], sent["settings"]);
  EXPECT_EQ(from_stores["remoteAction"]["headers"][0]["value"], "");

  // The run the page started: its own key and webhook header.
  api::remember_run_secrets("run_sent", std::move(taken));
  auto executed = stored;
  ASSERT_TRUE(resolve_run_secrets(executed, stores, "run_sent").has_value());
  EXPECT_EQ(executed, sent);
}

}  // namespace
}  // namespace zarvo::runtime::executor
