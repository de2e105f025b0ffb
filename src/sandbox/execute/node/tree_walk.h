#pragma once
// A depth-first walk of a folder tree, each folder before its contents, that
// never follows a link: every level is opened from its parent's descriptor
// with O_NOFOLLOW, so a link planted anywhere (by sandboxed code, or in a
// linked folder) is reported as a link and never entered or read through.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace zarvo::sandbox {

// `Unreadable`: a folder the walk could not go into (nested too deep, not
// opened or not listed) or an entry it could not look at; `problem` says why,
// and the walk goes on with what follows it.
enum class TreeEntryKind { Directory, File, Link, Other, Unreadable };

struct TreeEntry {
  TreeEntryKind kind = TreeEntryKind::Other;
  std::string relative;  // components joined with "/", as bytes
  int parent_fd = -1;    // the open folder that holds it
  std::string name;      // its name in that folder
  struct stat info {};   // lstat of the entry (zero for an entry that could not be looked at)
  std::string problem;   // why an `Unreadable` entry was not walked
};

// The callback's error text ends the walk and is returned unchanged; a
// failure to open or list the root is the system's text in `walk_error`'s form.
using TreeVisitor = std::function<std::expected<void, std::string>(const TreeEntry&)>;

// How deep the walk goes: one open descriptor per level is held, and code
// can nest folders without end.
inline constexpr int MAX_TREE_DEPTH = 256;

// `root` itself is opened following links (it was chosen by us or the user)
// and is not reported. Walk failures are returned as "{walk_prefix}{system text}".
std::expected<void, std::string> walk_tree(const std::filesystem::path& root, const std::string& walk_prefix,
                                           const TreeVisitor& visit);

// The same for the folder `relative` below `base`, every level of `relative`
// (the walked folder itself included) opened without following a link: the
// folders sandboxed code could write in, where it may have swapped a level
// for a link to a host folder.
std::expected<void, std::string> walk_tree_beneath(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative,
                                                   const std::string& walk_prefix, const TreeVisitor& visit);

// What a tree holds, however deep: each entry's apparent size or its
// allocated blocks, whichever is more, and how many entries there are; links
// are not followed. `walk_tree` stops at MAX_TREE_DEPTH, but code can nest
// folders past it, and what lies there must still count toward a run's
// bounds. `changed`: a folder was moved while the count went through it, so
// the count is not the tree's.
struct TreeCount {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  bool changed = false;
};

// Counts the tree below `root` (not `root` itself), stopping once the entries
// pass `stop_entries` or the bytes pass `stop_bytes`. A bounded number of
// folders is held open: below that depth a folder is left through "..",
// checked to be the one the count came down from.
TreeCount count_tree(const std::filesystem::path& root, std::uint64_t stop_entries = UINT64_MAX,
                     std::uint64_t stop_bytes = UINT64_MAX);

}  // namespace zarvo::sandbox
