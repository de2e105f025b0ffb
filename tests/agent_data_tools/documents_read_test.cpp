// The documents tool over assigned documents on a real database and data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "commands/agent/zarvo_documents/documents_read_tool.h"
#include "data_tools_fixture.h"
#include "util/utf8.h"

namespace zarvo::commands::agent::zarvo_documents {
namespace {

using json::Json;

// Rows go into the database and files into the data folder, then the tool runs on both through
// `context`, so a test covers selection, file reading and rendering together.
class DocumentsRead : public testing::DataToolsDb {
 public:
  void SetUp() override {
    DataToolsDb::SetUp();
    context.app_data_dir = dir.path();
    // The folder must exist before `document` runs: an ofstream creates a file but no folders, and
    // its failure would go unnoticed there.
    std::filesystem::create_directories(dir.path() / "app" / "docs");
  }

  // A text document assigned to `assigned` (JSON list text), its file written.
  void document(const std::string& id, const std::string& name, const std::string& text,
                const std::string& assigned = R"(["a1"])", std::optional<std::int64_t> characters = std::nullopt) {
    // Binary mode keeps "\r\n" and "\n" as given on every platform; text mode could change the
    // bytes that the size and line checks count on.
    std::ofstream(dir.path() / "app" / "docs" / (id + ".txt"), std::ios::binary) << text;
    // The values are pasted between single quotes as they are, so callers keep single quotes out
    // of them. Without `characters` the stored count is NULL; with it the count may differ from
    // the file, which lets a test reach the size limit with a tiny file.
    exec(fmt::format("INSERT INTO documents (id, name, original_name, mime_type, path, size, character_count, "
                     "assigned_to, created_at, updated_at) VALUES ('{}', '{}', '{}', 'text/plain', 'app/docs/{}.txt', "
                     "{}, {}, '{}', '2024', '2024')",
                     id, name, name, id, text.size(), characters ? std::to_string(*characters) : "NULL", assigned));
  }

  Json read(const Json& arguments, const std::string& assistant = "a1") {
    // A refused call has no outcome at all and fails the test here, while an error the tool
    // reports itself, such as NO_DOCS, is an outcome and passes through.
    auto outcome = run_documents_read_tool(context, assistant, arguments);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? zarvo_history::history_tool_result_json(*outcome) : Json();
  }
  // Wraps one operation as a list of one and copies its result out, since the whole answer is a
  // temporary that dies with this statement.
  Json first_result(const Json& op) { return read({{"reads", {op}}})["structuredContent"]["data"]["results"][0]; }

  DocumentsCallContext context;
};

// The last line ends in a newline too, and a closing newline opens no further line, so the
// document has exactly n lines.
std::string lines_of(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(DocumentLines, SplitRules) {
  // Both "\r\n" and "\n" end a line, and the terminator is not part of it.
  EXPECT_EQ(split_document_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_document_lines("").empty());
  // An empty line in the middle is kept, so line numbers stay true. A "\r" with no "\n" after it
  // is ordinary text.
  EXPECT_EQ(split_document_lines("a\n\nb\r"), (std::vector<std::string_view>{"a", "", "b\r"}));
}

// Parsing checks shape, not sense: the range 5 to 4 passes here and is refused later, against the
// document. Arguments may also come as an array by position, as in [[], 10] for reads and
// maxChars. Mode names are case-sensitive, and an explicit null for maxChars is not the same as
// leaving it out.
TEST(DocumentsInput, ReadingRules) {
  struct Case {
    Json arguments;
    bool ok;
  } cases[] = {
      {{{"reads", Json::array()}}, true},
      {{{"reads", {{{"mode", "search"}, {"pattern", "x"}}}}, {"format", "verbose"}}, true},
      {Json::array({Json::array(), 10}), true},
      {{{"reads", {{{"mode", "range"}, {"lines", {5, 4}}}}}}, true},
      {{{"reads", {{{"mode", "range"}}}}}, false},
      {{{"reads", {{{"mode", "Search"}, {"pattern", "x"}}}}}, false},
      {{{"reads", {{{"pattern", "x"}}}}}, false},
      {{{"reads", Json::array()}, {"format", "loud"}}, false},
      {{{"reads", Json::array()}, {"maxChars", -1}}, false},
      {{{"reads", Json::array()}, {"maxChars", 1.5}}, false},
      {{{"reads", Json::array()}, {"maxChars", nullptr}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_read_input(c.arguments).has_value(), c.ok) << c.arguments.dump();
  // With just a mode and a pattern given, the remaining settings show their defaults.
  auto search = read_read_input({{"reads", {{{"mode", "search"}, {"pattern", "x"}}}}});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->max_chars, 8000u);
  EXPECT_EQ(search->reads[0].max_matches, 10u);
  EXPECT_EQ(search->reads[0].context, 5u);
  EXPECT_FALSE(search->reads[0].case_sensitive);
}

TEST_F(DocumentsRead, NoAssignedDocuments) {
  // "a10" begins with "a1", so a match on part of the stored list text would wrongly assign this
  // document to assistant a1.
  document("d1", "Other", "x", R"(["a10"])");
  const Json answer = read({{"reads", {{{"mode", "full"}, {"id", "d1"}}}}});
  // Comparing the whole dump pins the absence of extra fields as well. The text part is JSON
  // inside a JSON string, hence the escaped quotes.
  EXPECT_EQ(json::dump(answer),
            R"({"content":[{"text":"{\"action\":\"zarvo_documents_read\",\"code\":\"NO_DOCS\",\"error\":\"No assigned documents\",\"ok\":false}","type":"text"}],)"
            R"("is_error":true,"structuredContent":{"action":"zarvo_documents_read","code":"NO_DOCS","error":"No assigned documents","ok":false}})");
  // Arguments of the wrong shape fail the call itself, unlike the missing documents above, which
  // give an answer marked as an error.
  auto refused = run_documents_read_tool(context, "a1", {{"reads", 3}});
  ASSERT_FALSE(refused);
  // rfind from position 0 can match at the very start alone, so this is a prefix check.
  EXPECT_EQ(refused.error().rfind("Invalid input parameters: ", 0), 0u) << refused.error();
}

TEST_F(DocumentsRead, FullReadNumbersLinesAndRefusesLargeDocuments) {
  document("d1", "Notes", "a\r\nb\n");
  // The stored count decides, not the four-byte file: 50000 is already refused, while 49999 below
  // is read.
  document("big", "Big", "tiny", R"(["a1"])", 50000);
  document("edge", "Edge", "tiny", R"(["a1"])", 49999);
  const Json answer = read({{"reads", {{{"mode", "full"}, {"name", "Notes"}}, {{"mode", "full"}, {"id", "big"}},
                                       {{"mode", "full"}, {"id", "edge"}}}}});
  const Json& results = answer["structuredContent"]["data"]["results"];
  EXPECT_EQ(results[0]["content"], "   1 | a\n   2 | b");
  EXPECT_EQ(results[0]["_msg"], "Full: Notes (2 lines)\n\nCONTENT:\n   1 | a\n   2 | b");
  // The size counts the line ends of the stored text: a, \r, \n, b and \n make 5, though two
  // characters of text are shown.
  EXPECT_EQ(results[0]["source"], (Json{{"documentId", "d1"}, {"documentName", "Notes"}, {"sizeChars", 5}, {"totalLines", 2}}));
  EXPECT_EQ(results[1]["status"], "too_large");
  EXPECT_EQ(results[1]["_msg"], "Document Big is 50K chars (>50K limit).");
  EXPECT_EQ(results[1]["error"], "Document exceeds 50000 chars. Use pattern or lines.");
  EXPECT_EQ(results[2]["status"], "success");
  // 9 is 5 for Notes plus 4 for "tiny" in Edge. The refused document adds no characters but still
  // counts as one of the three.
  EXPECT_EQ(answer["structuredContent"]["data"]["summary"], (Json{{"totalCharacters", 9}, {"totalDocuments", 3}}));
  EXPECT_EQ(answer["structuredContent"]["_msg"],
            results[0]["_msg"].get<std::string>() + "; " + results[1]["_msg"].get<std::string>() + "; " +
                results[2]["_msg"].get<std::string>() + "\nSUMMARY: 3 docs, 2 successful, 9 chars");
}

// The character budget and the format are read and checked, and change
// nothing in the answer: no read applies them.
TEST_F(DocumentsRead, MaxCharsAndFormatChangeNothing) {
  document("d1", "Notes", lines_of(40));
  const Json reads = {{{"mode", "full"}, {"id", "d1"}}, {{"mode", "range"}, {"id", "d1"}, {"lines", {1, 30}}}};
  const Json plain = read({{"reads", reads}});
  // Without this check, two answers that both failed in the same way would compare equal below and
  // prove nothing.
  ASSERT_EQ(plain["structuredContent"]["data"]["results"].size(), 2u) << plain.dump();
  // A budget of 5 characters is far below either read, so applying it would show as a difference.
  EXPECT_EQ(read({{"reads", reads}, {"maxChars", 5}, {"format", "verbose"}}), plain);
}

TEST_F(DocumentsRead, RangesScrollAndPercent) {
  document("d500", "Long", lines_of(500));
  document("d8", "Eight", lines_of(8));
  document("d40", "Forty", lines_of(40));
  const Json middle = first_result({{"mode", "range"}, {"id", "d500"}, {"lines", {{"start", 150}, {"end", 160}}}});
  EXPECT_EQ(middle["navigation"]["scroll"]["up"]["range"], (Json{{"end", 149}, {"start", 50}}));
  EXPECT_EQ(middle["navigation"]["scroll"]["down"]["range"], (Json{{"end", 260}, {"start", 161}}));
  // Progress is measured at the end of the range: 160 of 500 is 32, where its start would give 30.
  EXPECT_EQ(middle["navigation"]["position"]["percentThrough"], 32);
  EXPECT_EQ(middle["content"].get<std::string>().substr(0, 15), " 150 | line 150");
  const Json whole = first_result({{"mode", "range"}, {"id", "d500"}, {"lines", {1, 500}}});
  EXPECT_EQ(whole["navigation"]["scroll"], (Json{{"down", nullptr}, {"up", nullptr}}));
  // 1/8 is exactly 12.5 percent and rounds up to 13. 23/40 would be 57.5, but 0.575 has no exact
  // binary form and lies just below it, so the next check expects 57. Changing the order of the
  // arithmetic or the rounding can move these results.
  EXPECT_EQ(first_result({{"mode", "range"}, {"id", "d8"}, {"lines", {1, 1}}})["navigation"]["position"]["percentThrough"], 13);
  EXPECT_EQ(first_result({{"mode", "range"}, {"id", "d40"}, {"lines", {1, 23}}})["navigation"]["position"]["percentThrough"], 57);
  for (const Json& bad : {Json::array({0, 5}), Json::array({5, 4}), Json::array({1, 9})}) {
    const Json r = first_result({{"mode", "range"}, {"id", "d8"}, {"lines", bad}});
    EXPECT_EQ(r["error"], fmt::format("Invalid range {}-{}", bad[0].get<int>(), bad[1].get<int>()));
  }
}

// A read returns at most 500,000 bytes of lines. The cut falls between lines,
// so that reading on from the next one loses nothing; only a first line too
// long for the bound shows in part, on a character boundary. A note says
// where the cut fell and how to read on, and the scroll starts after it.
TEST_F(DocumentsRead, ReadsAreCutAtTheirBoundWithANoteOnHowToReadOn) {
  std::string long_line;
  for (int i = 0; i < 300'000; ++i) long_line += "\xC3\xA9";  // é: a cut by bytes alone would split one
  const std::string wide(300'000, 'w');
  // Six lines: 1 and 3 are short, 2 has 600,000 bytes, and 4 to 6 have 300,000 each, so any two of
  // the last three exceed the bound together.
  const std::string text = "short\n" + long_line + "\nend\n" + wide + "\n" + wide + "\n" + wide + "\n";
  document("d", "Doc", text);
  document("stale", "Stale", text, R"(["a1"])", 10);  // a stored size from before the file grew
  struct Case {
    Json lines;
    std::uint64_t shown_end;
    std::size_t least_bytes;  // of lines shown before the note
    std::string note;
  };
  const Case cases[] = {
      {{1, 3}, 1, 12, R"([Cut at 500000 bytes after line 1. To read on, ask for lines 2-3 (mode "range").])"},
      {{2, 3}, 2, 499'990,
       R"([Cut at 500000 bytes inside line 2. To read on, ask for lines 3-3 (mode "range"). The rest of line 2 shows )"
       R"(only in a "search" read.])"},
      {{2, 2}, 2, 499'990, R"([Cut at 500000 bytes inside line 2. The rest of line 2 shows only in a "search" read.])"},
      {{3, 6}, 4, 300'000, R"([Cut at 500000 bytes after line 4. To read on, ask for lines 5-6 (mode "range").])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.dump());
    const Json r = first_result({{"mode", "range"}, {"id", "d"}, {"lines", c.lines}});
    const std::string content = r["content"].get<std::string>();
    ASSERT_TRUE(content.ends_with("\n" + c.note)) << content.substr(content.size() > 300 ? content.size() - 300 : 0);
    // Takes off the note and the newline before it, as the bound holds for the document lines and
    // not for the note.
    const std::string lines = content.substr(0, content.size() - c.note.size() - 1);
    EXPECT_LE(lines.size(), 500'000u);
    EXPECT_GE(lines.size(), c.least_bytes);
    // Half of an é at the cut would make the text invalid UTF-8.
    EXPECT_TRUE(util::is_valid_utf8(lines));
    // The reported count covers the note as well, and counts bytes: `content` is a byte string
    // full of two-byte characters.
    EXPECT_EQ(r["stats"], (Json{{"charactersReturned", content.size()}, {"truncated", true}}));
    // The position tells what was shown, while the operation still tells what was asked for.
    // Scrolling goes on from the shown end, or the lines between the two would be skipped.
    EXPECT_EQ(r["navigation"]["position"]["currentRange"]["end"], c.shown_end);
    EXPECT_EQ(r["navigation"]["scroll"]["down"]["range"]["start"], c.shown_end + 1);
    EXPECT_EQ(r["operation"]["requestedRange"]["end"], c.lines[1]);
  }
  const Json within = first_result({{"mode", "range"}, {"id", "d"}, {"lines", {3, 4}}});
  EXPECT_EQ(within["content"], "   3 | end\n   4 | " + wide);
  EXPECT_EQ(within["stats"]["truncated"], false);

  // The stored size of 10 gets this document past the 50000-character refusal, so the byte bound
  // has to hold on its own. A full read that was cut must then not claim to be at the end.
  const Json full = first_result({{"mode", "full"}, {"id", "stale"}});
  const std::string note = R"([Cut at 500000 bytes after line 1. To read on, ask for lines 2-6 (mode "range").])";
  EXPECT_EQ(full["content"], "   1 | short\n" + note);
  EXPECT_EQ(full["stats"]["truncated"], true);
  EXPECT_EQ(full["navigation"]["position"]["atEnd"], false);
}

// An id assigned to another assistant gets the plain not-found answer, so its existence is not
// given away. Names match exactly, including case, and a name shared by two documents is refused
// instead of picking one.
TEST_F(DocumentsRead, SelectorsStayWithinTheAssignedDocuments) {
  document("d1", "Same", "x");
  document("d2", "Same", "y");
  document("foreign", "Foreign", "secret", R"(["a2"])");
  const Json answer = read({{"reads",
                             {{{"mode", "full"}, {"id", "foreign"}},
                              {{"mode", "full"}, {"name", "Same"}},
                              {{"mode", "full"}, {"name", "same"}},
                              {{"mode", "full"}},
                              {{"mode", "full"}, {"id", "*"}}}}});
  const Json& r = answer["structuredContent"]["data"]["results"];
  EXPECT_EQ(r[0], (Json{{"error", "Document 'foreign' not found or not assigned."}, {"status", "not_found"}}));
  EXPECT_EQ(r[1]["error"], "Ambiguous name 'Same' matches 2 documents.");
  EXPECT_EQ(r[2]["status"], "not_found");
  EXPECT_EQ(r[3]["error"], "Either id or name must be provided");
  // "*" stands for the assigned documents and puts a nested array in its place in the results, so
  // later results keep the index of their read.
  ASSERT_TRUE(r[4].is_array());
  EXPECT_EQ(r[4].size(), 2u);
  // The total goes by reads: "*" counts once although it returned two documents.
  EXPECT_EQ(answer["structuredContent"]["data"]["summary"]["totalDocuments"], 5);
}

TEST_F(DocumentsRead, LinkedDocumentInsideTheDataFolderIsRefused) {
  document("d1", "Settings", "x");
  // The file exists, so the refusal comes from where it lies and not from a failed read. No WHERE
  // is needed, as the table holds just this row.
  exec("UPDATE documents SET source_type = 'linked', path = '" + (dir.path() / "app" / "docs" / "d1.txt").string() + "'");
  const Json r = first_result({{"mode", "full"}, {"id", "d1"}});
  EXPECT_EQ(r["status"], "error");
  EXPECT_NE(r["error"].get<std::string>().find("Access denied"), std::string::npos) << r.dump();
}

TEST_F(DocumentsRead, SearchFragmentsAndRendering) {
  document("d9", "Log", "one\ntwo\nERROR: disk full\nerror again\nfive\nsix\nseven\neight\nnine\n");
  const Json found = first_result({{"mode", "search"}, {"id", "d9"}, {"pattern", "error"}});
  ASSERT_EQ(found["matches"].size(), 2u) << found.dump();
  EXPECT_EQ(found["matches"][0]["fragment"]["range"], (Json{{"end", 8}, {"start", 1}}));
  EXPECT_EQ(found["matches"][1]["fragment"]["range"], (Json{{"end", 9}, {"start", 1}}));
  EXPECT_EQ(found["matches"][0]["matchedText"], "ERROR");
  EXPECT_EQ(found["operation"], (Json{{"caseSensitive", false}, {"contextLines", 5}, {"pattern", "error"}, {"type", "search"}}));
  // The current range spans both fragments, but progress goes by the last matching line: 4 of 9 is
  // 44 percent.
  EXPECT_EQ(found["navigation"]["position"], (Json{{"atEnd", true},
                                                   {"atStart", true},
                                                   {"currentRange", {{"end", 9}, {"start", 1}}},
                                                   {"percentThrough", 44}}));
  const std::string msg = found["_msg"];
  EXPECT_EQ(msg.rfind("Pattern 'error' found 2 matches in Log (lines 3, 4)\n\n\nMatch 1 at line 3:\n      1 | one\n", 0),
            0u)
      << msg;
  // The escaped bytes are the arrow that marks the matching line; context lines have blanks in its
  // place.
  EXPECT_NE(msg.find(" \xE2\x86\x92    3 | ERROR: disk full"), std::string::npos) << msg;

  const Json exact = first_result({{"mode", "search"}, {"id", "d9"}, {"pattern", "error"}, {"caseSensitive", true}, {"context", 0}});
  EXPECT_EQ(exact["matches"].size(), 1u);
  // "six" contains an x, so it is the limit of 0 that leaves no match here. With nothing found
  // there is no place to navigate from.
  const Json none = first_result({{"mode", "search"}, {"id", "d9"}, {"pattern", "x"}, {"maxMatches", 0}});
  EXPECT_EQ(none["navigation"], nullptr);
  EXPECT_EQ(none["_msg"], "Pattern 'x' found no matches in Log");
  const Json bad = first_result({{"mode", "search"}, {"id", "d9"}, {"pattern", "(a"}});
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid regex pattern: ", 0), 0u) << bad.dump();
  // Look-around is not an automaton's: refused, not run.
  EXPECT_EQ(first_result({{"mode", "search"}, {"id", "d9"}, {"pattern", "(?=e)"}})["status"], "error");
}

TEST_F(DocumentsRead, LongLinesAreCutAroundTheMatchOnCharacterBoundaries) {
  // Both lines are 5,000 bytes long. The needle sits at byte 100 in the first and, after a
  // two-byte é, at byte 2001 in the second.
  std::string at100 = std::string(100, 'a') + "NEEDLE" + std::string(4894, 'b');
  std::string at2000 = std::string(1999, 'a') + "\xC3\xA9" + "NEEDLE" + std::string(2993, 'b');
  document("long", "Long", at100 + "\n" + at2000 + "\n");
  const Json found = first_result({{"mode", "search"}, {"id", "long"}, {"pattern", "NEEDLE"}, {"context", 0}});
  ASSERT_EQ(found["matches"].size(), 2u);
  // The window runs from 400 bytes before the start of the match to 400 after it. Here it would
  // begin below zero, so it starts at 0, ends at 500 and gets dots at the cut end alone.
  EXPECT_EQ(found["matches"][0]["fragment"]["lines"][0]["text"], at100.substr(0, 500) + "...");
  const std::string second = found["matches"][1]["fragment"]["lines"][0]["text"];
  // The match starts at byte 2001; 400 before it falls inside no character here.
  EXPECT_EQ(second, "..." + at2000.substr(1601, 800) + "...");
}

TEST(DocumentSearchEngine, NestedRepetitionStaysLinear) {
  // The final "!" keeps $ from matching after the run of a's, which would drive a backtracking
  // engine through the countless ways to split that run.
  const std::string line = std::string(1 << 20, 'a') + "!";
  auto expression = compile_search_pattern("(a+)+$", true);
  ASSERT_TRUE(expression) << expression.error();
  documents::DocumentRecord d;
  d.name = "huge";
  ReadOperation op;
  // The operation repeats the pattern and case setting that the expression was compiled with, so
  // the two describe the same search.
  op.pattern = "(a+)+$";
  op.case_sensitive = true;
  // A steady clock is not moved by changes to the system time, so the measured span is real.
  const auto started = std::chrono::steady_clock::now();
  const Json found = search_document_text(d, line, **expression, op);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(found["stats"]["matchCount"], 0);
  // A backtracking engine takes exponential time here; an automaton a few
  // passes over the megabyte.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarvo::commands::agent::zarvo_documents
