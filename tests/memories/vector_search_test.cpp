// Search by meaning: ranking, ties, skipped memories, and the in-memory copy
// kept in step with the store's writes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "commands/memories/memory_store.h"
#include "memory_fixture.h"

namespace zarvo::commands::memories {
namespace {

class VectorSearch : public MemoryDb {
 public:
  // A missing vector stores no blob at all, while an empty one stores a blob of length zero; the
  // tests rely on the difference. Returns the new id for later updates and deletes.
  std::string add(const std::string& name, std::optional<std::vector<float>> v,
                  std::optional<std::string> assistant = std::nullopt) {
    std::optional<Bytes> blob;
    if (v) blob = encode_embedding_blob(*v);
    auto r = insert_memory({name, "c", blob, {}, {}, assistant});
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  // Gives the names in rank order, separated by spaces. A failure becomes text too, so a
  // comparison shows its message instead of dereferencing an error.
  std::string search(std::vector<float> q, std::uint64_t limit, std::optional<MemoryFilter> filter = std::nullopt) {
    auto hits = vector_search_memories(db, q, limit, filter);
    if (!hits) return "error: " + hits.error().text();
    std::string out;
    for (const auto& h : *hits) out += (out.empty() ? "" : " ") + h.name;
    return out;
  }
};

TEST_F(VectorSearch, RanksByCosineWithTiesInInsertionOrder) {
  EXPECT_EQ(search({1, 0}, 10), "");
  add("far", std::vector<float>{-1, 0});
  add("same1", std::vector<float>{2, 0});
  add("none", std::nullopt);
  add("near", std::vector<float>{1, 1});
  add("same2", std::vector<float>{3, 0}, "a1");
  add("other_len", std::vector<float>{1, 0, 0});
  add("zero", std::vector<float>{0, 0});
  // The cosines are 1 for same1 and same2, about 0.707 for near, 0 for zero and -1 for far. A zero
  // vector has no direction and scores 0 instead of dividing by zero. The memory without a vector
  // and the one with three floats are skipped, not ranked last.
  EXPECT_EQ(search({1, 0}, 10), "same1 same2 near zero far");
  EXPECT_EQ(search({1, 0}, 2), "same1 same2");
  EXPECT_EQ(search({1, 0}, 0), "");
  EXPECT_EQ(search({1, 0}, 10, MemoryFilter{.assistant_uuid = "a1"}), "same2");
  EXPECT_EQ(search({1, 0}, 10, MemoryFilter{}), "same1 same2 near zero far");
  EXPECT_EQ(search({1, 0, 0}, 10), "other_len");

  auto hits = vector_search_memories(db, std::vector<float>{1, 0}, 10, std::nullopt);
  ASSERT_TRUE(hits);
  EXPECT_DOUBLE_EQ(*(*hits)[0].similarity, 1.0);
  EXPECT_NEAR(*(*hits)[2].similarity, 1 / std::sqrt(2.0), 1e-12);
  EXPECT_EQ(*(*hits)[3].similarity, 0.0);
  EXPECT_EQ(*(*hits)[4].similarity, -1.0);
}

TEST_F(VectorSearch, EmptyQueryScoresEmptyVectorsZero) {
  add("empty", std::vector<float>{});
  add("full", std::vector<float>{1});
  // Only vectors as long as the query are compared, so a query of length zero reaches "empty" and
  // passes over "full".
  EXPECT_EQ(search({}, 10), "empty");
}

TEST_F(VectorSearch, NaNScoresComeLastAndWriteAsNull) {
  // Added first, so its last place comes from the ranking and not from insertion order. NaN
  // compares false with every number, so a plain descending comparison would not give a valid
  // order.
  add("nan", std::vector<float>{NAN, 1});
  add("ok", std::vector<float>{0, 1});
  auto hits = vector_search_memories(db, std::vector<float>{0, 1}, 10, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].name, "ok");
  // JSON has no NaN, so the score is written as null.
  EXPECT_TRUE(json::write_text((*hits)[1]).ends_with(R"("similarity":null})")) << json::write_text((*hits)[1]);
}

TEST_F(VectorSearch, CopyFollowsStoreWrites) {
  std::string a = add("a", std::vector<float>{1, 0});
  EXPECT_EQ(search({0, 1}, 10), "a");  // loads the copy
  std::string b = add("b", std::vector<float>{0, 1});
  EXPECT_EQ(search({0, 1}, 10), "b a");
  ASSERT_TRUE(update_memory_row({a, "a2", "c", "factual", encode_embedding_blob(std::vector<float>{0, 2}), "misc", {}}));
  EXPECT_EQ(search({0, 1}, 10), "a2 b");  // equal scores: a2 keeps its older row
  ASSERT_TRUE(update_memory_row({b, "b", "c", "factual", std::nullopt, "misc", {}}));
  EXPECT_EQ(search({0, 1}, 10), "a2");
  // The vector returns with three floats instead of two, so the copy has to file it under its new
  // length.
  ASSERT_TRUE(update_memory_row({b, "b", "c", "factual", encode_embedding_blob(std::vector<float>{0, 1, 0}), "misc", {}}));
  EXPECT_EQ(search({0, 1, 0}, 10), "b");
  ASSERT_TRUE(delete_memory_row(a));
  // With a2 deleted, b is the only memory left, and its three floats do not match a two-float
  // query.
  EXPECT_EQ(search({0, 1}, 10), "");
  ImportMemoryData item{"imp", "imp", "c", "factual", "misc", {}, "t", "t"};
  ASSERT_TRUE(write_imported_memory(item, {0, 1}, false, false));
  // Import is a separate write path and must update the copy as well.
  EXPECT_EQ(search({0, 1}, 10), "imp");
}

// Many memories, so the scan runs on several threads: the answer must be the
// one a plain single pass with float products and double sums gives.
TEST_F(VectorSearch, ThreadedScanMatchesPlainPass) {
  constexpr int N = 700, D = 768;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> vectors;
  // One transaction spares a commit for each of the 700 rows.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int i = 0; i < N; ++i) {
    std::vector<float> v(D);
    for (float& x : v) x = normal(rng);
    // Rows 7, 57, and so on up to 657 repeat the vector five places earlier, so row 7 equals row 2
    // and their scores tie exactly.
    if (i % 50 == 7) v = vectors[i - 5];  // exact ties
    vectors.push_back(v);
    ASSERT_TRUE(db.execute("INSERT INTO memories (uuid, name, content, embedding, created_at, updated_at) "
                           "VALUES (?1, ?1, 'c', ?2, 't', 't')",
                           std::to_string(i), encode_embedding_blob(v)));
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  // The query is row 2 with some noise, which puts rows 2 and 7 at the top and the tie within the
  // fifty results.
  std::vector<float> q = vectors[2];
  for (float& x : q) x += 0.3f * normal(rng);
  std::vector<std::pair<double, int>> expected;
  double nq = 0;
  // The product is rounded to float before it is widened. Multiplying in double would give
  // slightly different sums from the scan being checked.
  for (float x : q) nq += static_cast<double>(x * x);
  for (int i = 0; i < N; ++i) {
    double dot = 0, na = 0;
    for (int k = 0; k < D; ++k) {
      dot += static_cast<double>(vectors[i][k] * q[k]);
      na += static_cast<double>(vectors[i][k] * vectors[i][k]);
    }
    expected.emplace_back(dot / (std::sqrt(nq) * std::sqrt(na)), i);
  }
  // The stable sort leaves equal scores in insertion order, row 2 before row 7, which is the tie
  // rule the search must keep.
  std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first > y.first; });
  auto hits = vector_search_memories(db, q, 50, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 50u);
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ((*hits)[k].id, std::to_string(expected[k].second)) << k;
    // The ids must match exactly; the scores may differ slightly, as sums taken in another order
    // round differently.
    EXPECT_NEAR(*(*hits)[k].similarity, expected[k].first, 1e-12) << k;
  }
}

}  // namespace
}  // namespace zarvo::commands::memories
