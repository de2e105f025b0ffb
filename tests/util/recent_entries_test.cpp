#include <gtest/gtest.h>

#include <string>

#include "util/recent_entries.h"

namespace zarvo::util {
namespace {

struct Item {
  std::string key;
  std::size_t size;
  int version = 0;
  std::size_t bytes() const { return size; }
};

std::shared_ptr<const Item> item(std::string key, std::size_t size, int version = 0) {
  return std::make_shared<const Item>(Item{std::move(key), size, version});
}

// The least recently used go first, whichever bound is passed; a find makes
// an entry recent; a kept entry replaces its twin; a stale one is dropped on
// the way; one larger than the whole bound is not kept.
TEST(RecentEntries, KeepsTheMostRecentWithinBothBounds) {
  RecentEntries<Item> cache(3, 100);
  auto key_is = [](const char* key) { return [key](const Item& i) { return i.key == key; }; };
  auto same_key = [](const std::shared_ptr<const Item>& e) { return [e](const Item& i) { return i.key == e->key; }; };
  auto keep = [&](std::shared_ptr<const Item> e) { cache.keep(e, same_key(e)); };

  keep(item("a", 10));
  keep(item("b", 10));
  keep(item("c", 10));
  ASSERT_TRUE(cache.find(key_is("a")));  // a is now the most recent: b goes next
  keep(item("d", 10));
  EXPECT_FALSE(cache.find(key_is("b")));
  EXPECT_TRUE(cache.find(key_is("c")) && cache.find(key_is("a")) && cache.find(key_is("d")));

  keep(item("a", 20, 2));  // replaces a, counted once
  EXPECT_EQ(cache.find(key_is("a"))->version, 2);
  EXPECT_TRUE(cache.find(key_is("c")));

  // Recent first: c, a, d. 90 more passes 100 bytes: d and then a go, and
  // c (10) still fits beside it.
  keep(item("big", 90));
  EXPECT_FALSE(cache.find(key_is("a")) || cache.find(key_is("d")));
  EXPECT_TRUE(cache.find(key_is("big")) && cache.find(key_is("c")));

  keep(item("huge", 101));
  EXPECT_FALSE(cache.find(key_is("huge")));
  EXPECT_TRUE(cache.find(key_is("big")));

  // A stale entry goes, and its bytes with it: beside c, x fits, then y
  // pushes c out.
  EXPECT_FALSE(cache.find(key_is("big"), key_is("big")));
  keep(item("x", 50));
  keep(item("y", 50));
  EXPECT_TRUE(cache.find(key_is("x")) && cache.find(key_is("y")));
  EXPECT_FALSE(cache.find(key_is("c")));
}

}  // namespace
}  // namespace zarvo::util
