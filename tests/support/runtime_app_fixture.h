#pragma once
// A fresh application database with the runtime tables in a temporary folder
// and the application, for tests that call the commands as the page does
// (RuntimeAppTest, every command registered) or drive a subsystem directly
// (BareRuntimeAppTest, none). What the application emits is kept as
// "<event name> <payload>" lines.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/app_database.h"
#include "database/sqlite.h"
#include "framework/app_handle.h"
#include "framework/application.h"
#include "lib/command_registration.h"
#include "runtime/store/runtime_schema.h"
#include "support/temp_dir.h"

namespace zarvo::testing {

class BareRuntimeAppTest : public ::testing::Test {
 public:
  // A new database folder each time, so a test may set up again for a new case.
  void SetUp() override {
    static int counter = 0;
    auto opened = database::open_app_db(dir_.path() / fmt::format("data{}", ++counter),
                                        &runtime::store::create_runtime_schema);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto connection = database::open_app_db_connection();
    ASSERT_TRUE(connection.has_value()) << connection.error().text();
    db_ = std::move(*connection);
    app_ = std::make_unique<framework::Application>(framework::AppConfig{"zarvo-test", "Zarvo", "0"}, 2, 2);
    register_commands(*app_);
    app_->handle().listen([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(fmt::format("{} {}", event, payload));
    });
  }
  void TearDown() override { app_.reset(); }

  // Event lines emitted since the last take.
  std::vector<std::string> take_events() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(events_, {});
  }

  TempDir dir_;
  database::Connection db_;
  std::unique_ptr<framework::Application> app_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;

 protected:
  virtual void register_commands(framework::Application&) {}
};

class RuntimeAppTest : public BareRuntimeAppTest {
 protected:
  void register_commands(framework::Application& app) override { lib::register_app_commands(app); }
};

}  // namespace zarvo::testing
