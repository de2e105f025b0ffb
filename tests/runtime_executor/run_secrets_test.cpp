// The provider key of a stored run comes from the settings stores.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarvo::runtime::executor
