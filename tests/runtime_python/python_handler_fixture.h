#pragma once
// A page stand-in for Python runs: it records the events sent to it and can
// answer a request the moment it arrives, through the real registry.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "dev_logger/dev_log_store.h"
#include "runtime/executor/python_execution_handler.h"
#include "storage/message_event_store.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor {

struct FakePage {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload text
  // Called with each request's parsed payload, on the requesting thread.
  std::function<void(const json::Json& request)> on_request;

  PythonEventEmitter emitter() {
    return [this](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::string(payload));
      }
      if (event == PYTHON_EXECUTION_REQUEST_EVENT && on_request) on_request(json::parse(payload).value());
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class PythonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database::open_app_db(dir_.path()));
    dev_logger::install_dev_logger(dev_logger::new_dev_logger());
  }
  void TearDown() override { dev_logger::install_dev_logger(nullptr); }

  std::vector<std::string> stored(const std::string& message_id) {
    std::vector<std::string> out;
    auto events = storage::fetch_message_events(message_id);
    EXPECT_TRUE(events) << events.error();
    for (const auto& e : events.value_or(std::vector<database::MessageEvent>{})) {
      out.push_back(database::write_message_event(e));
    }
    return out;
  }

  std::vector<std::string> log_titles() {
    std::vector<std::string> out;
    dev_logger::read_dev_logger([&](const dev_logger::DevLogger* logger) {
      for (std::size_t i = 0; logger && i < logger->size(); ++i) out.push_back(logger->at(i)->title);
    });
    return out;
  }

  testing::TempDir dir_;
  FakePage page_;
};

}  // namespace zarvo::runtime::executor
