#include "database/app_database.h"

namespace zarvo::database {

std::expected<void, std::string> initialize_app_database(const std::filesystem::path& app_data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(app_data_dir / "db", ec);
  if (ec) return std::unexpected("Failed to initialize database: " + ec.message());
  return {};
}

}  // namespace zarvo::database
