/*
 * Pins down line edits, pattern edits, argument-driven edits and path mapping by comparing results
 * with exact strings. The first, third and fourth tests walk tables whose rows are independent:
 * each row starts from its own source text, and no state passes between rows or tests. A row
 * states the input, the edit and the resulting text or refusal. Most error wording is compared in
 * full, so rewording a message means changing the rows here too. A failed ASSERT ends its test and
 * leaves later rows unrun, while a failed EXPECT lets the loop go on.
 */
#include <gtest/gtest.h>

#include "commands/agent/core/fs_tools/text_edits.h"
#include "commands/agent/core/fs_tools/virtual_paths.h"

namespace zarvo::commands::agent::core::fs_tools {
namespace {

TEST(LineEdits, ActionsKeepEachLinesEndingAndTheFinalOne) {
  struct Case {
    std::string text, lines, match, action, content, expected;
  };
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", "2", "b", "delete_lines", "", "a\r\nc\r\n"},
      {"a\nb\nc", "2", "b", "delete_lines", "", "a\nc"},
      // One line edited in a file of mixed endings: only that line changes.
      {"a\nb\r\nc\n", "1", "a", "replace", "x", "x\nb\r\nc\n"},
      {"a\r\nb\nc\r\n", "2", "b", "replace", "x\ny", "a\r\nx\ny\nc\r\n"},
      {"a\r\nb\nc", "3", "c", "insert_before", "x", "a\r\nb\nx\nc"},
      {"a\nb\nc\nd\n", "2-3", "b", "replace", "", "a\nd\n"},
      {"a\nb\nc\nd\n", "2-3", "b", "insert_before", "x\n", "a\nx\nb\nc\nd\n"},
      {"a\nb\nc\nd\n", "2-3", "  b  ", "insert_after", "x\r\ny\r\n", "a\nb\nc\nx\ny\nd\n"},
      {"\n", "1", "", "replace", "z", ""},  // lineMatch blank: refused below
  };
  for (const auto& c : cases) {
    auto got = edit_text_lines(c.text, c.lines, c.match, c.action, c.content, "empty");
    // A blank guard marks a row that must be refused. Its expected text is unused, and the wording
    // of the error is not checked.
    if (c.match.empty()) {
      ASSERT_FALSE(got);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not read from
    // a successful result.
    ASSERT_TRUE(got) << c.text << " " << got.error();
    EXPECT_EQ(*got, c.expected) << c.action << " on " << c.text;
  }
}

TEST(LineEdits, RangeAndGuardMessages) {
  // The last argument is the caller's own wording for empty text and comes back unchanged. The
  // calls below pass "e", which would show up if that branch were taken by mistake.
  EXPECT_EQ(edit_text_lines("", "1", "a", "replace", "x", "File is empty; line-based operations are not applicable.")
                .error(),
            "File is empty; line-based operations are not applicable.");
  // With no number before the dash this is a format error, not a range that starts at the top.
  EXPECT_EQ(edit_text_lines("a\nb\n", "-3", "a", "replace", "x", "e").error(),
            "Invalid line range. Use numeric format like \"10\" or \"10-15\".");
  // The closing newline does not open a third line, so "a\nb\n" counts as 2. A range running past
  // the end is refused, not cut down to fit.
  EXPECT_EQ(edit_text_lines("a\nb\n", "1-9", "a", "replace", "x", "e").error(),
            "Line range 1-9 is out of bounds. File has 2 lines.");
  EXPECT_EQ(edit_text_lines("a\nb\n", "2", "a", "replace", "x", "e").error(),
            "lineMatch failed at line 2. Expected to find 'a', actual line: 'b'. Re-read the file or range and retry "
            "with lineMatch copied from the latest zarvo_fs_read output.");
  // The action is judged after the range and the guard.
  EXPECT_EQ(edit_text_lines("a\nb\n", "2", "b", "swap", "x", "e").error(),
            "Unknown action 'swap'. Use: replace, insert_before, insert_after, delete_lines");
}

TEST(PatternEdits, ModesReplaceWhatMatched) {
  struct Case {
    std::string text;
    // Filled by position: pattern, mode, a flag that ignores case, a flag left false in these
    // rows, and a flag that carries the edit beyond the first match, as in "a1 b22" where both
    // numbers change. With the mode left out the pattern is literal, which is why "(" is merely
    // not found.
    PatternEdit edit;
    std::string action, content;
    std::string expected;  // or the error text
    bool ok;
  };
  // Content is inserted as plain text even in regex mode: "$1" lands as those two characters,
  // giving "a$1 b$1". Fuzzy mode loosens spacing only, so the dot in "a.b" does not match "axb".
  // For delete_lines, a match across a newline takes both lines whole, two matches on one line
  // remove it once, and removing an unterminated last line also takes the newline before it:
  // "a\nb\nlast foo" leaves "a\nb".
  const Case cases[] = {
      {"foo foo", {"foo"}, "insert_after", "bar", "foobar foo", true},
      {"Foo foo", {"foo", "literal", true}, "insert_after", "bar", "foobar foo", true},
      {"a1 b22", {"(\\d+)", "regex", false, false, true}, "replace", "$1", "a$1 b$1", true},
      // Fuzzy: the text with other spacing is really replaced, not reported
      // written and left unchanged.
      {"x a  b y", {"a b", "fuzzy"}, "replace", "Z", "x Z y", true},
      {"a\tb and a b", {"a b", "fuzzy", false, false, true}, "replace", "Z", "Z and Z", true},
      {"A  B a b", {"a b", "fuzzy", true, false, true}, "replace", "Z", "Z a b", true},
      {"a.b", {"a.b", "fuzzy"}, "replace", "Z", "Z", true},
      {"axb", {"a.b", "fuzzy"}, "replace", "Z", "Fuzzy pattern 'a.b' not found in file", false},
      {"abc", {"x"}, "replace", "", "Pattern 'x' not found in file", false},
      {"abc", {"X", "literal", true}, "replace", "", "Pattern 'X' not found in file (case-insensitive)", false},
      {"abc", {"("}, "replace", "", "Pattern '(' not found in file", false},
      {"abc", {"", "literal"}, "replace", "", "pattern must not be empty", false},
      {"abc", {"z", "regex"}, "replace", "", "Regex pattern 'z' not found in file", false},
      // Deleting by pattern takes the whole lines the matches are on.
      {"x foo foo", {"foo", "literal", false, false, true}, "delete_lines", "", "", true},
      {"<svg>\n<circle r=\"1\"/>\n</svg>\n", {"<circle"}, "delete_lines", "", "<svg>\n</svg>\n", true},
      {"a\r\nfoo 1\r\nb\r\nfoo 2\r\n", {"foo", "literal", false, false, true}, "delete_lines", "", "a\r\nb\r\n",
       true},
      {"a\nfoo 1\nfoo 2\n", {"foo"}, "delete_lines", "", "a\nfoo 2\n", true},
      {"a\nb\nlast foo", {"FOO", "literal", true}, "delete_lines", "", "a\nb", true},
      {"a\nb1\nc2\nd\n", {"b\\d\\nc", "regex"}, "delete_lines", "", "a\nd\n", true},
      {"k=1\nx\nk=22\n", {"k=\\d+", "regex", false, false, true}, "delete_lines", "", "x\n", true},
      {"one  two\nthree\n", {"one two", "fuzzy"}, "delete_lines", "", "three\n", true},
  };
  for (const auto& c : cases) {
    auto got = apply_pattern_edit(c.text, c.edit, c.action, c.content);
    if (c.ok) {
      ASSERT_TRUE(got) << c.edit.pattern << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.edit.pattern << " " << c.edit.mode;
    } else {
      ASSERT_FALSE(got) << c.edit.pattern;
      EXPECT_EQ(got.error(), c.expected);
    }
  }
  // Kept out of the table because only the prefix is fixed; the rest of the message is not pinned.
  auto bad = apply_pattern_edit("abc", {"(", "regex"}, "replace", "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid regex pattern '(': ")) << bad.error();
}

TEST(SavedTextEdits, ArgumentsChooseTheEdit) {
  struct Case {
    std::string source;
    json::Json args;
    // Decides whether content may be missing: "create" demands it even with delete_lines, while
    // "update" lets delete_lines go without.
    std::string operation;
    std::string expected;
    bool ok;
  };
  const std::string abc = "a\nb\nc\n";
  const Case cases[] = {
      {abc, {{"lines", "2"}, {"lineMatch", "b"}, {"action", "delete_lines"}}, "update", "a\nc\n", true},
      {abc, {{"content", "whole"}}, "update", "whole", true},
      {abc, {{"content", "new"}}, "create", "new", true},
      {abc, {{"pattern", "b"}, {"lines", "1"}, {"content", "B"}}, "update", "a\nB\nc\n", true},
      {abc, {{"pattern", "b"}, {"action", "delete_lines"}}, "update", "a\nc\n", true},
      {abc, {{"pattern", "b"}, {"action", "other"}, {"content", "Q"}}, "update", "a\nQ\nc\n", true},
      {"x\r\ny\n", {{"lines", "1"}, {"lineMatch", "x"}, {"content", "z"}}, "update", "z\r\ny\n", true},
      // A byte-order mark is no part of the first line's text, and stays first.
      {"\xEF\xBB\xBFtitle\nb\n", {{"lines", "1"}, {"lineMatch", "title"}, {"content", "T"}}, "update",
       "\xEF\xBB\xBFT\nb\n", true},
      {"\xEF\xBB\xBFtitle\nb\n", {{"lines", "1"}, {"lineMatch", "\xEF\xBB\xBFtitle"}, {"action", "delete_lines"}},
       "update", "\xEF\xBB\xBF" "b\n", true},
      // An action with no place to apply is refused instead of writing content over the text.
      {abc, {{"action", "insert_after"}, {"content", "x"}}, "update",
       "action=\"insert_after\" needs lines (with lineMatch) or pattern to say where it applies. To replace the whole "
       "file, use action=\"replace\" with the full content.",
       false},
      {abc, {{"action", "delete_lines"}}, "update",
       "action=\"delete_lines\" needs lines (with lineMatch) or pattern to say where it applies. To replace the whole "
       "file, use action=\"replace\" with the full content.",
       false},
      {abc, {{"pattern", "b"}, {"patternMode", "Literal"}, {"content", "x"}}, "update",
       "Saved artifacts and uploads currently support literal pattern edits only", false},
      {abc, {{"pattern", "b"}, {"caseInsensitive", true}, {"content", "x"}}, "update",
       "Saved artifacts and uploads currently support literal pattern edits only", false},
      {abc, {{"pattern", "B"}, {"content", "x"}}, "update", "Pattern 'B' not found in file source", false},
      {abc, {{"pattern", "b"}, {"lineMatch", "b"}, {"content", "x"}}, "update",
       "lineMatch requires lines as a string like \"10\" or \"10-15\"", false},
      {"", {{"lines", "1"}, {"lineMatch", "b"}, {"content", "x"}}, "update",
       "File source is empty; line-based edits are not applicable.", false},
      {abc, {{"action", "delete_lines"}}, "create",
       "Missing required parameter `content` for zarvo_fs_write operation=\"create\". Provide content for create, "
       "replace, insert_before, and insert_after. Omit content only for action=\"delete_lines\".",
       false},
      {abc, {{"action", "insert_after"}, {"lines", "1"}}, "update",
       "Missing required parameter `content` for zarvo_fs_write operation=\"update\" action=\"insert_after\". Provide "
       "content for create, replace, insert_before, and insert_after. Omit content only for action=\"delete_lines\".",
       false},
  };
  for (const auto& c : cases) {
    auto got = apply_text_edit_action(c.source, c.args, c.operation);
    if (c.ok) {
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.args.dump();
    } else {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error(), c.expected) << c.args.dump();
    }
  }
}

TEST(VirtualPaths, BuiltinMountsAndDocsRewrites) {
  // Mount names ignore case, and below, repeated leading slashes and a backslash separator are
  // accepted too. Only the first segment counts, so "notes/uploads" belongs to no mount.
  EXPECT_EQ(builtin_mount_of("ARTIFACTS/x"), BuiltinMount::Artifacts);
  EXPECT_EQ(builtin_mount_of("//uploads\\a.txt"), BuiltinMount::Uploads);
  EXPECT_EQ(builtin_mount_of("notes/uploads"), BuiltinMount::None);
  EXPECT_EQ(docs_subpath("/docs/uploads/report.pdf/"), "uploads/report.pdf");
  // The docs root and a path outside docs both give an empty subpath, so an empty result alone
  // cannot tell them apart.
  EXPECT_EQ(docs_subpath("docs"), "");
  EXPECT_EQ(docs_subpath("notes/docs"), "");
  auto target = classify_docs_subpath(docs_subpath("DOCS/Artifacts"));
  ASSERT_TRUE(target);
  // The bare folder name comes back in lower case with a slash added.
  EXPECT_EQ(target->path, "artifacts/");
  EXPECT_TRUE(target->is_artifact);
  EXPECT_TRUE(is_docs_file_path("docs/uploads/report.pdf"));
  EXPECT_FALSE(is_docs_file_path("docs/other.md"));
  // A file path needs something under a known folder of docs; the root itself does not qualify,
  // though it is the mount path.
  EXPECT_FALSE(is_docs_file_path("docs"));
  EXPECT_TRUE(is_docs_mount_path("/docs/"));
  EXPECT_FALSE(is_docs_mount_path("docs/other.md"));
  json::Json args{{"path", "docs/uploads/a.pdf"}, {"lines", "1-5"}};
  // Only the path is swapped; other arguments such as lines survive.
  EXPECT_EQ(with_path_argument(args, "uploads/a.pdf"), (json::Json{{"path", "uploads/a.pdf"}, {"lines", "1-5"}}));
  // Arguments that are not an object have no path to set and come back unchanged.
  EXPECT_EQ(with_path_argument(json::Json::array({1}), "x"), json::Json::array({1}));
}

}  // namespace
}  // namespace zarvo::commands::agent::core::fs_tools
