// Texts from outside in the memory and artifact code: a memory query must
// always become a full-text expression the index accepts (never a syntax
// error), and artifact sources, ids and blobs must be judged without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/artifacts/artifact_workspace.h"
#include "commands/memories/embedding_blob.h"
#include "commands/memories/memory_store.h"
#include "database/sqlite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarvo;
  std::string text(reinterpret_cast<const char*>(data), size);
  static database::Connection db = [] {
    auto c = database::Connection::open_in_memory();
    if (!c || !c->exec("CREATE VIRTUAL TABLE t USING fts5(a); INSERT INTO t VALUES ('some words c++ here')")) {
      std::abort();
    }
    return std::move(*c);
  }();
  std::string expression = commands::memories::memory_match_expression(text);
  if (!expression.empty()) {
    auto statement = db.prepare("SELECT COUNT(*) FROM t WHERE t MATCH ?1");
    if (!statement || !statement->bind(1, expression)) std::abort();
    auto step = statement->step();
    // A query the tokenizer turns into no token at all is refused by FTS5 in
    // no other way than a syntax error; everything else must run.
    if (!step && step.error().text().find("syntax error") != std::string::npos) std::abort();
  }
  for (const char* type : {"html", "svg", "markdown"}) {
    (void)commands::artifacts::validate_svg_artifact_source(type, text);
  }
  (void)commands::artifacts::validate_artifact_id(text);
  auto vector = commands::memories::decode_embedding_blob({data, size});
  if (vector.size() != size / 4) std::abort();
  return 0;
}
