#pragma once
// The partial row updates of documents and folders: "UPDATE <table> SET
// updated_at = ?, <given columns> WHERE id = ?", values bound as text in order.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::database {
class Connection;
}

namespace zarvo::commands::documents {

class RowUpdate {
 public:
  RowUpdate(std::string table, std::string now);
  // Adds "<column> = ?" when the value is given.
  void set(const char* column, const std::optional<std::string>& value);
  // Adds "<column> = NULL".
  void set_null(const char* column);

  std::string sql() const;
  const std::vector<std::string>& values() const { return values_; }
  // Runs it for the row `id`; the number of rows changed, or SQLite's text.
  std::expected<int, std::string> run(database::Connection& db, const std::string& id) const;

 private:
  std::string table_;
  std::vector<std::string> assignments_;
  std::vector<std::string> values_;
};

}  // namespace zarvo::commands::documents
