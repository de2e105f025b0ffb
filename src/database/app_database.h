#pragma once
// The application database. (Minimal until the database area is built out.)
#include <expected>
#include <filesystem>
#include <string>

namespace zarvo::database {

// Opens <app_data_dir>/db/app.db, keeps its path for every later connection and
// brings the schema up to date.
std::expected<void, std::string> initialize_app_database(const std::filesystem::path& app_data_dir);

}  // namespace zarvo::database
