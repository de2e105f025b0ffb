// The document library and its folders on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commands/documents/document_folders.h"
#include "commands/documents/document_library.h"
#include "database/fts_rank.h"
#include "database/sqlite.h"
#include "json/record.h"
#include "support/app_db_fixture.h"

namespace zarvo::commands::documents {
namespace {

// The tests below share these helpers and the `db` connection that comes with the base fixture.
class Documents : public testing::AppDbTest {
 public:

  // Stores a document through create_document, with the original name, path and size derived from
  // the arguments: add("d1", "Report") gives "Report.txt", "/p/d1" and 10. A failure is recorded
  // but does not end the test; the caller then gets an empty record.
  DocumentRecord add(const std::string& id, const std::string& name, std::optional<std::string> preview = {},
                     const std::string& assigned = "[]", std::optional<std::string> folder = {}) {
    CreateDocumentArgs a{id, name, name + ".txt", "text/plain", "/p/" + id, 10, {}, {}, preview, assigned, folder};
    auto created = create_document(db, a);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : DocumentRecord{};
  }

  // Joins the ids in result order, so one string comparison checks both which documents came back
  // and their order. A failed call becomes "error: ...", which cannot be mistaken for an empty
  // result, "".
  std::string ids(const TextResult<std::vector<DocumentRecord>>& docs) {
    if (!docs) return "error: " + docs.error();
    std::string out;
    for (const auto& d : *docs) out += (out.empty() ? "" : ",") + d.id;
    return out;
  }

};

// Walks a single row, d1, through its whole life. The steps build on one another, so moving one
// changes what the later queries see.
TEST_F(Documents, CreateReadUpdateDelete) {
  auto created = add("d1", "Report", "quarterly numbers");
  EXPECT_EQ(created.created_at, created.updated_at);
  // The lookup has two layers: the outer result says whether the query worked, the inner optional
  // whether the row exists. Hence the double check here and the double dereference below.
  auto stored = get_document_by_id(db, "d1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json::write_text(**stored), json::write_text(created));
  // Comparing the whole text pins the field order, the nulls and the defaults such as is_available
  // 1. The two timestamps vary between runs and are spliced in from the record.
  EXPECT_EQ(json::write_text(created),
            R"({"id":"d1","name":"Report","original_name":"Report.txt","mime_type":"text/plain","path":"/p/d1",)"
            R"("size":10,"token_count":null,"character_count":null,"content_preview":"quarterly numbers",)"
            R"("ai_description":null,"assigned_to":"[]","folder_id":null,"created_at":")" +
                created.created_at + R"(","updated_at":")" + created.updated_at +
                R"(","source_type":"uploaded","source_directory":null,"last_scanned_at":null,"is_available":1,)"
                R"("content_hash":null,"source_mtime":null})");

  // A duplicate id gets a message of its own, while an unknown folder lets SQLite's constraint
  // text through unchanged.
  EXPECT_EQ(create_document(db, CreateDocumentArgs{"d1", "x", "x", "m", "p", 1, {}, {}, {}, "[]", {}}).error(),
            "Document with this ID already exists");
  EXPECT_EQ(create_document(db, CreateDocumentArgs{"d9", "x", "x", "m", "p", 1, {}, {}, {}, "[]", "nope"}).error(),
            "FOREIGN KEY constraint failed");

  // Plants a timestamp the clock cannot produce, so the check that the update renews updated_at
  // does not depend on two calls falling at different times.
  db.execute("UPDATE documents SET updated_at = '2000'");
  // The empty name is a value to store, not a request to leave the name alone.
  auto updated = update_document(db, DocumentUpdate{"d1", "", {}, 42, "fresh words", {}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "");
  EXPECT_EQ(updated->token_count, 42);
  EXPECT_NE(updated->updated_at, "2000");
  EXPECT_EQ(ids(search_documents(db, "fresh")), "d1");
  // The update must take the old preview's words out of the index as well as put the new ones in;
  // otherwise searches would still find replaced text.
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents_fts WHERE documents_fts MATCH 'quarterly'"), "0");
  // Updating a missing document is an error. Setting a description and deleting, further down,
  // both succeed when no row matches.
  EXPECT_EQ(update_document(db, DocumentUpdate{"nope"}).error(), "Query returned no rows");

  EXPECT_TRUE(update_document_description(db, "d1", ""));
  EXPECT_EQ(text("SELECT ai_description FROM documents"), "");
  EXPECT_TRUE(update_document_description(db, "nope", "x"));
  EXPECT_EQ(find_document_for_tool("nope").error(), "Document not found: Query returned no rows");
  EXPECT_EQ(find_document_for_tool("d1")->id, "d1");
  EXPECT_TRUE(delete_document(db, "d1"));
  EXPECT_TRUE(delete_document(db, "d1"));
  // The outer result is good and the inner optional empty: a missing document is not a failed
  // read.
  EXPECT_FALSE(*get_document_by_id(db, "d1"));
}

TEST_F(Documents, SearchFullTextThenSubstring) {
  add("a", "alpha plan", "notes on \"quoted\" text");
  add("b", "beta", "alphabet soup");
  add("c", "gamma", "100% sure");
  EXPECT_EQ(ids(search_documents(db, "alpha")), "a,b");  // the last word is a prefix
  // The words are matched as a phrase. Document b has "alphabet", which satisfies the prefix
  // "alpha" above, but no "plan" after it.
  EXPECT_EQ(ids(search_documents(db, "alpha plan")), "a");
  EXPECT_EQ(ids(search_documents(db, "on \"quoted")), "a");  // its quote is doubled, not syntax
  // The explicit length of 10 keeps the NUL and what follows; without it the string would end
  // after "alpha".
  EXPECT_EQ(ids(search_documents(db, std::string("alpha\0plan", 10))), "a");  // a NUL parts words
  EXPECT_EQ(ids(search_documents(db, "ta")), "b");               // no word starts so: substring
  EXPECT_EQ(ids(search_documents(db, "zzz")), "");
  EXPECT_EQ(ids(search_documents(db, "")), "c,b,a");  // every document, newest first
}

// The full-text step ranks its matches itself instead of having SQLite sort
// every match by the index's rank; both must give the same rows in the same
// order, equal ranks by rowid, and the same rank values.
TEST_F(Documents, RankedSearchAgreesWithTheIndexRank) {
  // Hit counts, lengths and columns vary; groups of identical documents tie,
  // and one tie group straddles the cut at 50 results.
  const char* fillers[] = {"alpha", "beta", "gamma", "delta", "repeat", "Café", "notes"};
  // Which texts a document gets follows from i alone, so the data is the same on every run.
  for (int i = 0; i < 160; ++i) {
    std::string preview;
    // For example, i = 0 to 11 and 40 to 51 all become group 12: 12 % 5 = 2 times "report", then
    // 84 % 11 = 7 fillers starting at index 12 % 7 = 5, "Café". Their names differ only in the
    // number, so the lengths and hits agree and the ranks tie.
    int group = i % 40 < 12 ? 12 : i % 40;  // twelve of every forty are alike
    for (int k = 0; k < group % 5; ++k) preview += "report ";
    for (int k = 0; k < (group * 7) % 11; ++k) preview += std::string(fillers[(group + k) % 7]) + " ";
    // Neither 3 nor 151 is a multiple of 23, so both documents keep their preview and the word in
    // it.
    if (i == 3 || i == 151) preview += "zephyr";  // rare, far apart
    // Every seventeenth name brings hits in the name column and is the one source of "reporting".
    // Every twenty-third document has no preview, so a null column is ranked too.
    std::string name = i % 17 == 0 ? "report on reporting" : "doc " + std::to_string(i);
    add("id" + std::to_string(i), name, i % 23 == 0 ? std::nullopt : std::optional(preview));
  }
  // Rewritten and removed rows leave their old entries' removal in the index.
  ASSERT_TRUE(update_document(db, DocumentUpdate{"id5", "report report report", {}, {}, "short report", {}}));
  ASSERT_TRUE(delete_document(db, "id6"));
  ASSERT_TRUE(delete_document(db, "id40"));

  // Gives the expected ids straight from the index's own rank. The rowid settles ties, so the
  // order is fully determined, and the limit matches the 50 results that a search returns.
  auto reference = [&](const std::string& expression) {
    std::vector<std::string> out;
    auto rows = db.prepare(
        "SELECT d.id FROM documents d JOIN documents_fts fts ON d.id = fts.id WHERE documents_fts MATCH ?1 "
        "ORDER BY fts.rank, fts.rowid LIMIT 50");
    // An expectation rather than an assertion, because the assertion macros return without a value
    // and this lambda returns a string.
    EXPECT_TRUE(rows);
    rows->bind_all(expression);
    while (*rows->step() == database::StepResult::Row) out.push_back(*rows->get<std::string>(0));
    std::string joined;
    for (const auto& id : out) joined += (joined.empty() ? "" : ",") + id;
    return joined;
  };
  struct Case {
    std::string query;
    std::size_t at_least;  // matches expected, so that a case cannot pass empty
  };
  for (const Case& c : std::vector<Case>{{"report", 50},       // more than the limit, ties at the cut
                                         {"rep", 50},          // a prefix of two words
                                         {"cafe", 20},         // folded: case and accent
                                         {"zephyr", 2},        // rare, rows far apart
                                         {"alpha beta", 10},   // a phrase of two words
                                         {"reporting", 1}}) {  // in the name only
    // Puts the query in quotes as one phrase whose last word is a prefix: "alpha beta"* matches
    // alpha followed by a word that starts with beta.
    std::string quoted = "\"" + c.query + "\"*";
    std::string expected = reference(quoted);
    // Two ids have one comma between them, so the count is commas plus one. The empty string needs
    // its own case, or no match would count as one.
    auto matches = expected.empty() ? 0 : std::count(expected.begin(), expected.end(), ',') + 1;
    EXPECT_GE(matches, static_cast<long>(c.at_least)) << c.query;
    EXPECT_EQ(ids(search_documents(db, c.query)), expected) << c.query;
  }

  // Several phrases, each weighed by its own rarity: the very rank values.
  for (std::string expression : {"\"report\" OR \"zephyr\"", "\"alpha\" OR \"gamma\"*", "\"report\" AND \"alpha\"",
                                 "name : \"report\"*", "\"nothing\""}) {
    // The pairs are compared exactly, without a tolerance, so the ranking must reproduce the
    // index's arithmetic to the last bit and also deliver its rows in this order.
    std::vector<std::pair<std::int64_t, double>> expected, got;
    // A better match has a numerically lower rank in FTS5, so ascending order puts the best first.
    auto rows = db.prepare("SELECT rowid, rank FROM documents_fts WHERE documents_fts MATCH ?1 ORDER BY rank, rowid");
    ASSERT_TRUE(rows);
    rows->bind_all(expression);
    while (*rows->step() == database::StepResult::Row) {
      expected.emplace_back(*rows->get<std::int64_t>(0), *rows->column_double(1));
    }
    auto ranking = database::FtsRanking::run(db, "documents_fts", expression);
    ASSERT_TRUE(ranking) << ranking.error().text();
    while (auto row = ranking->next()) got.emplace_back(row->rowid, row->rank);
    EXPECT_EQ(got, expected) << expression;
  }
}

// A word in thousands of documents is ranked with lengths kept between
// searches; each write must show in the next ranking.
TEST_F(Documents, KeptLengthsFollowWrites) {
  // One transaction around the inserts spares a commit for each of the 2500 documents.
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int i = 0; i < 2500; ++i) {
    std::string preview;
    // A preview has 1 to 7 hits and 0 to 12 fillers: i = 7 gives one "common" and seven "filler".
    // The pair repeats every 7 * 13 = 91 documents, so many ranks tie and the rowid decides.
    for (int k = 0; k < i % 7 + 1; ++k) preview += "common ";
    for (int k = 0; k < i % 13; ++k) preview += "filler ";
    add("k" + std::to_string(i), "doc", preview);
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  // Ranks "common" both ways on the test's connection and compares rows, order and values. A
  // failed assertion leaves only this lambda, so later comparisons still run; `when` tells them
  // apart.
  auto compare = [&](const std::string& when) {
    std::vector<std::pair<std::int64_t, double>> expected, got;
    auto rows = db.prepare("SELECT rowid, rank FROM documents_fts WHERE documents_fts MATCH 'common' ORDER BY rank, rowid");
    ASSERT_TRUE(rows);
    while (*rows->step() == database::StepResult::Row) {
      expected.emplace_back(*rows->get<std::int64_t>(0), *rows->column_double(1));
    }
    auto ranking = database::FtsRanking::run(db, "documents_fts", "common");
    ASSERT_TRUE(ranking) << ranking.error().text();
    while (auto row = ranking->next()) got.emplace_back(row->rowid, row->rank);
    // Each of the 2500 rows contains the word, and the writes below keep it so. The bound stops
    // the comparison from passing on a small result.
    ASSERT_GT(expected.size(), 2048u) << when;
    EXPECT_EQ(got, expected) << when;
  };
  compare("first");
  // Nothing was written in between, so this run covers lengths kept from the first one.
  compare("again");
  // Longer and shorter rows of the same hit count; a row gone; one new.
  ASSERT_TRUE(update_document(db, DocumentUpdate{"k7", {}, {}, {}, "common filler filler filler filler", {}}));
  // k7 went from one hit in eight preview words to one in five. k12 goes from six hits in eighteen
  // to a single word, so stale lengths or hit counts would show in the ranks.
  ASSERT_TRUE(update_document(db, DocumentUpdate{"k12", {}, {}, {}, "common", {}}));
  compare("after updates");
  ASSERT_TRUE(delete_document(db, "k1"));
  add("k-new", "doc", "common common common");
  compare("after a removal and an addition");
  ASSERT_TRUE(db.exec("BEGIN"));  // inside a caller's transaction, with the write not yet committed
  ASSERT_TRUE(update_document(db, DocumentUpdate{"k20", {}, {}, {}, "common common filler", {}}));
  compare("inside a transaction");
  // Takes k20 back from two hits in three words to its original seven in fourteen. Lengths learned
  // inside the transaction must not outlive it.
  ASSERT_TRUE(db.exec("ROLLBACK"));
  compare("after the rollback");
}

// assigned_to holds JSON text, and an id must equal a whole array element, case included: "a1"
// finds neither "a10" nor "A1", nor the plain text in d4 that merely contains it.
TEST_F(Documents, AssistantDocumentsMatchWholeArrayElements) {
  add("d1", "one", {}, R"(["a1","b2"])");
  add("d2", "two", {}, R"(["a10"])");
  add("d3", "three", {}, R"(["A1"])");
  add("d4", "four", {}, "not json a1");
  add("d5", "five", {}, R"(["a_1"])");
  auto names = [&](const std::string& id) {
    auto found = list_assistant_documents(id);
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& [doc, name] : *found) out += (out.empty() ? "" : ",") + name;
    return out;
  };
  EXPECT_EQ(names("a1"), "one");
  EXPECT_EQ(names("a_1"), "five");
  // As a LIKE pattern this would match any text; as an id it matches no element.
  EXPECT_EQ(names("%"), "");
  EXPECT_EQ(names("zz"), "");
}

TEST_F(Documents, TablesAreListedSorted) {
  auto tables = get_database_tables(db);
  ASSERT_TRUE(tables);
  EXPECT_TRUE(std::is_sorted(tables->begin(), tables->end()));
  // The full-text table is listed along with the ordinary ones.
  EXPECT_NE(std::find(tables->begin(), tables->end(), "documents_fts"), tables->end());
}

// Builds on Documents so that folder tests can also add documents.
class Folders : public Documents {
 public:
  // Creates a folder without description or color. A parent must already exist, so create folders
  // from the top down.
  void folder(const std::string& id, const std::string& name, std::optional<std::string> parent = {}) {
    auto created = create_folder(db, CreateFolderArgs{id, name, {}, parent, {}});
    ASSERT_TRUE(created) << created.error();
  }
  // Joins folder ids in result order; it expects a successful result.
  std::string folder_ids(const TextResult<std::vector<DocumentFolderRecord>>& folders) {
    std::string out;
    for (const auto& f : *folders) out += (out.empty() ? "" : ",") + f.id;
    return out;
  }
};

TEST_F(Folders, CreateUpdateList) {
  auto root = create_folder(db, CreateFolderArgs{"r", "root", "d", {}, "#fff"});
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->created_at, root->updated_at);
  EXPECT_EQ(json::write_text(*root), R"({"id":"r","name":"root","description":"d","parent_id":null,"color":"#fff",)"
                                     R"("created_at":")" + root->created_at + R"(","updated_at":")" +
                                         root->updated_at + R"("})");
  EXPECT_EQ(create_folder(db, CreateFolderArgs{"r", "again"}).error(), "Folder with this ID already exists");
  EXPECT_EQ(create_folder(db, CreateFolderArgs{"x", "x", {}, "missing"}).error(), "FOREIGN KEY constraint failed");
  folder("b", "Beta", "r");
  folder("a", "alpha");

  // The names are Beta, alpha and root, and "B" sorts before "a" by byte value. With the flag set,
  // the next call puts the parentless alpha and root first, then Beta, which lies under root.
  EXPECT_EQ(folder_ids(list_folders(db, false)), "b,a,r");  // byte order: upper case first
  EXPECT_EQ(folder_ids(list_folders(db, true)), "a,r,b");

  // Fields left empty keep their stored value, so the name is still "Beta" after the move.
  auto moved = update_folder(db, FolderUpdate{"b", {}, {}, "a", {}, false});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->parent_id, "a");
  EXPECT_EQ(moved->name, "Beta");
  // The last flag clears the parent and wins over the parent "r" given in the same call.
  auto cleared = update_folder(db, FolderUpdate{"b", "B", {}, "r", {}, true});
  EXPECT_FALSE(cleared->parent_id);
  // A folder may become its own parent, so code that walks the tree has to cope with cycles.
  EXPECT_EQ(update_folder(db, FolderUpdate{"b", {}, {}, "b", {}, false})->parent_id, "b");
  EXPECT_EQ(update_folder(db, FolderUpdate{"zz"}).error(), "Query returned no rows");
  EXPECT_FALSE(*get_folder_by_id(db, "zz"));
  EXPECT_EQ((*get_folder_by_id(db, "r"))->description, "d");
}

// The tree is top, mid, low, with other beside it. The last argument of delete_folder chooses what
// happens to documents: false keeps them without a folder, true deletes them too.
TEST_F(Folders, DeleteTakesTheSubtreeAndItsDocuments) {
  folder("top", "top");
  folder("mid", "mid", "top");
  folder("low", "low", "mid");
  folder("other", "other");
  add("d_top", "t", {}, "[]", "top");
  add("d_low", "l", {}, "[]", "low");
  add("d_other", "o", {}, "[]", "other");
  // Both artifacts start with updated_at 'old', so any touch shows. They differ in deleted_at,
  // which decides whether the deletion of their folder changes them.
  db.execute("INSERT INTO artifacts (id, title, type, source_path, folder_id, relative_path, content_hash, size_bytes, "
             "created_at, updated_at, deleted_at) VALUES "
             "('live', 't', 'html', 'p', 'mid', 'r', 'h', 1, 'c', 'old', NULL), "
             "('gone', 't', 'html', 'p', 'mid', 'r', 'h', 1, 'c', 'old', 'x')");

  auto subtree = collect_folder_subtree(db, "top");
  ASSERT_TRUE(subtree);
  // The starting folder is part of its own subtree, and here it comes after its descendants.
  EXPECT_EQ(*subtree, (std::vector<std::string>{"low", "mid", "top"}));
  EXPECT_TRUE(delete_folder(db, "nope", true));

  ASSERT_TRUE(delete_folder(db, "top", false));
  EXPECT_EQ(text("SELECT group_concat(id) FROM document_folders"), "other");
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE folder_id IS NULL"), "2");
  EXPECT_EQ(text("SELECT folder_id FROM documents WHERE id = 'd_other'"), "other");
  EXPECT_EQ(text("SELECT folder_id IS NULL AND updated_at <> 'old' FROM artifacts WHERE id = 'live'"), "1");
  // The artifact with deleted_at set keeps its folder id and timestamp, so that id now names a
  // folder that is gone.
  EXPECT_EQ(text("SELECT folder_id || updated_at FROM artifacts WHERE id = 'gone'"), "midold");

  ASSERT_TRUE(delete_folder(db, "other", true));
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents"), "2");
}

TEST_F(Folders, DeleteEndsOnParentCycles) {
  folder("x", "x");
  folder("y", "y", "x");
  // Closes the loop x, y, x. A walk that did not notice folders it had already visited would never
  // end.
  db.execute("UPDATE document_folders SET parent_id = 'y' WHERE id = 'x'");
  ASSERT_TRUE(delete_folder(db, "x", false));
  EXPECT_EQ(text("SELECT COUNT(*) FROM document_folders"), "0");
}

// Another connection is writing when the deletion starts: the deletion waits
// for it and then succeeds, instead of failing at once with a busy snapshot.
TEST_F(Folders, DeleteWaitsForAConcurrentWriter) {
  folder("f", "f");
  add("d", "d", {}, "[]", "f");
  auto other = database::open_app_db_connection();
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, so it is already held when the deletion starts.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; UPDATE documents SET name = 'changed' WHERE id = 'd'"));
  std::jthread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stands for the other writer's work
    other->exec("COMMIT");
  });
  auto deleted = delete_folder(db, "f", false);
  committer.join();
  ASSERT_TRUE(deleted) << deleted.error();
  // The other writer's name survives and the folder is cleared. Had the deletion overwritten the
  // row from an older reading, the name would be "d" again.
  EXPECT_EQ(text("SELECT name || ifnull(folder_id, '-') FROM documents"), "changed-");
}

TEST_F(Folders, MoveDocumentsStopsAtTheFirstFailure) {
  folder("f", "f");
  for (auto id : {"1", "2", "3", "4"}) add(id, id);
  EXPECT_TRUE(move_documents_to_folder(db, {}, "f"));
  // An unknown id is passed over without an error; the other two are moved.
  ASSERT_TRUE(move_documents_to_folder(db, {"1", "2", "unknown"}, "f"));
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE folder_id = 'f'"), "2");
  ASSERT_TRUE(move_documents_to_folder(db, {"1"}, std::nullopt));
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE folder_id = 'f'"), "1");
  // Makes the update of document 3 fail with a known message, which the error must carry after the
  // document's id.
  db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON documents WHEN new.id = '3' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(move_documents_to_folder(db, {"1", "3", "4"}, "f").error(), "Failed to move document 3: no");
  // Document 1 was moved before the failure and stays moved; 2 was there already, and 4 was never
  // reached. A failed call can thus leave part of the list moved.
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents WHERE folder_id = 'f'"), "1,2");
}

}  // namespace
}  // namespace zarvo::commands::documents
