#pragma once
// A private developer log for one test: installed on construction (with a
// session file in a temporary folder when asked), removed on destruction.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dev_logger/dev_log_store.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace zarvo::dev_logger {

class ScopedDevLog {
 public:
  explicit ScopedDevLog(bool with_file = false) {
    auto logger = new_dev_logger();
    if (with_file) {
      auto opened = open_session_file(*logger, dir_.path());
      if (!opened) throw std::runtime_error(opened.error());
      path_ = *logger->session_file_path();
    }
    logger->set_listener([this](const DevLogEntry&, std::string_view live_json) { events_.emplace_back(live_json); });
    install_dev_logger(std::move(logger));
  }
  ~ScopedDevLog() { install_dev_logger(nullptr); }

  const std::filesystem::path& dir() const { return dir_.path(); }
  // Both wait for the log's writer to catch up first.
  const std::filesystem::path& session_file() const {
    flush_dev_log();
    return path_;
  }
  const std::vector<std::string>& events() const {
    flush_dev_log();
    return events_;
  }

  std::vector<SharedDevLogEntry> entries() const {
    std::vector<SharedDevLogEntry> out;
    read_dev_logger([&](const DevLogger* logger) {
      for (std::size_t i = 0; logger && i < logger->size(); ++i) out.push_back(logger->at(i));
    });
    return out;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& entry : entries()) out.push_back(entry->title);
    return out;
  }
  DevLogEntry last() const {
    auto all = entries();
    if (all.empty()) throw std::runtime_error("no entry");
    return *all.back();
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;
  std::vector<std::string> events_;
};

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = testing::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace zarvo::dev_logger
