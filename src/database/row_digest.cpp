#include "database/row_digest.h"

#include <sqlite3.h>

#include <cstring>
#include <random>

#include "util/siphash.h"

namespace zarvo::database {

namespace {

// Keyed afresh in each process: digests are only compared within it, and a
// key nobody outside knows keeps stored content from being made to digest
// alike.
struct DigestKey {
  std::uint64_t k0, k1;
};

const DigestKey& digest_key() {
  static const DigestKey key = [] {
    std::random_device device;
    auto word = [&] { return static_cast<std::uint64_t>(device()) << 32 | device(); };
    return DigestKey{word(), word()};
  }();
  return key;
}

}  // namespace

std::uint64_t row_digest(const Statement& statement) {
  sqlite3_stmt* stmt = statement.raw();
  const DigestKey& key = digest_key();
  util::SipHasher13 h(key.k0, key.k1);
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    // The type in the low byte of a word, with the text's length above it.
    const int type = sqlite3_column_type(stmt, i);
    switch (type) {
      case SQLITE_INTEGER:
        h.write_u64(SQLITE_INTEGER);
        h.write_u64(static_cast<std::uint64_t>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(stmt, i);
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        h.write_u64(SQLITE_FLOAT);
        h.write_u64(bits);
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        // The pointer first: it converts the value, the length is then its.
        const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                : sqlite3_column_blob(stmt, i);
        const auto size = static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, i));
        h.write_u64(static_cast<std::uint64_t>(type) | size << 8);
        if (size > 0) h.write(bytes, size);
        break;
      }
      default: h.write_u64(static_cast<std::uint64_t>(type)); break;
    }
  }
  return h.finish();
}

}  // namespace zarvo::database
