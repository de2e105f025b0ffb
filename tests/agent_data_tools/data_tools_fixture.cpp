/*
 * Turns a text into a three-number vector that a test can work out by hand, and answers embeddings
 * requests with it in place of a model. A body without a string input is answered as empty text.
 */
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
  // Other words weigh a tenth, so they barely turn the vector: "coffee with milk" gives [1, 0,
  // 0.2].
  return json::Json::array({coffee, tea, rest * 0.1});
}

std::optional<ScriptedResponse> answer_embeddings(const RecordedRequest& request) {
  // An empty optional leaves other paths unanswered here.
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

}  // namespace zarvo::testing
