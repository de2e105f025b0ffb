#include "data_tools_fixture.h"

#include <sstream>

namespace zarvo::testing {

json::Json marker_vector(const std::string& text) {
  double coffee = 0, tea = 0, rest = 0;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word == "coffee") ++coffee;
    else if (word == "tea") ++tea;
    else ++rest;
  }
  return json::Json::array({coffee, tea, rest * 0.1});
}

std::optional<ScriptedResponse> answer_embeddings(const RecordedRequest& request) {
  if (request.path != "/v1/embeddings") return std::nullopt;
  const auto body = request.json_body();
  const std::string input = body.is_object() && body.contains("input") && body["input"].is_string()
                                ? body["input"].get<std::string>()
                                : std::string();
  json::Json answer{{"object", "list"},
                    {"data", json::Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", marker_vector(input)}}})},
                    {"model", "text-embedding-3-small"},
                    {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}};
  return ScriptedResponse::json(200, answer.dump());
}

void DataToolsDb::SetUp() {
  commands::memories::memory_vector_index().clear();
  auto opened = database::open_app_db(dir.path());
  ASSERT_TRUE(opened) << opened.error().text();
  auto connection = database::open_app_db_connection();
  ASSERT_TRUE(connection) << connection.error().text();
  db = std::move(*connection);
}

std::string DataToolsDb::text(const std::string& sql) {
  auto value = db.query_row(sql, [](const database::Statement& s) -> database::DbResult<std::string> {
    if (s.column_is_null(0)) return std::string("NULL");
    if (s.column_type(0) == database::ColumnType::Integer) return std::to_string(*s.get<std::int64_t>(0));
    return s.get<std::string>(0);
  });
  return value ? *value : "error: " + value.error().text();
}

void DataToolsDb::exec(const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

}  // namespace zarvo::testing
