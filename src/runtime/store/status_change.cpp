#include "runtime/store/status_change.h"

#include <fmt/format.h>

namespace zarvo::runtime::store {

database::DbResult<std::string> current_status(database::Connection& connection, std::string_view table,
                                               std::string_view id) {
  return connection.query_row(
      fmt::format("SELECT status FROM {} WHERE id = ?1", table),
      [](const database::Statement& s) { return s.get<std::string>(0); }, id);
}

}  // namespace zarvo::runtime::store
