#include "database/row_digest.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zarvo::database {

namespace {

// Drawn afresh in each process: digests are only compared within it, and a
// secret nobody outside knows keeps stored content from being made to digest
// alike. A whole secret rather than a seed: with a seed the secret would be a
// published constant shifted by one word.
struct DigestSecret {
  alignas(8) std::array<unsigned char, 192> bytes;
};

const DigestSecret& digest_secret() {
  static const DigestSecret secret = [] {
    static_assert(sizeof(DigestSecret::bytes) >= XXH3_SECRET_SIZE_MIN);
    DigestSecret s;
    std::random_device device;
    for (std::size_t i = 0; i < s.bytes.size(); i += 4) {
      const auto word = static_cast<std::uint32_t>(device());
      std::memcpy(&s.bytes[i], &word, 4);
    }
    return s;
  }();
  return secret;
}

unsigned char* put_word(unsigned char* at, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(word >> (8 * i));
  return at + 8;
}

// The row's columns into `columns`; the bytes the digest lays them out in.
std::size_t read_columns(const Statement& statement, std::vector<ColumnValue>& columns) {
  sqlite3_stmt* stmt = statement.raw();
  const int count = sqlite3_column_count(stmt);
  columns.resize(static_cast<std::size_t>(count));
  // Each column read once, through its value: the column calls would each
  // look the column up again.
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    sqlite3_value* value = sqlite3_column_value(stmt, i);
    auto& c = columns[static_cast<std::size_t>(i)];
    c.bytes = {};
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        c.type = ColumnType::Integer;
        c.integer = sqlite3_value_int64(value);
        size += 16;
        break;
      case SQLITE_FLOAT:
        c.type = ColumnType::Real;
        c.real = sqlite3_value_double(value);
        size += 16;
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        c.type = sqlite3_value_type(value) == SQLITE_TEXT ? ColumnType::Text : ColumnType::Blob;
        // The pointer first: it converts the value, the length is then its.
        const void* bytes = c.type == ColumnType::Text ? static_cast<const void*>(sqlite3_value_text(value))
                                                       : sqlite3_value_blob(value);
        const auto n = static_cast<std::size_t>(sqlite3_value_bytes(value));
        if (bytes && n > 0) c.bytes = std::string_view(static_cast<const char*>(bytes), n);
        size += 8 + c.bytes.size();
        break;
      }
      default:
        c.type = ColumnType::Null;
        size += 8;
        break;
    }
  }
  return size;
}

}  // namespace

void read_row_columns(const Statement& statement, std::vector<ColumnValue>& columns) {
  (void)read_columns(statement, columns);
}

std::uint64_t row_digest(const Statement& statement, std::vector<ColumnValue>& columns) {
  const std::size_t size = read_columns(statement, columns);
  // The row laid out once and hashed in one call: a call a column would cost
  // more than the hashing of most columns does. Kept by each thread, so a
  // long answer's buffer is not allocated again for every row. The type sits
  // in the low byte of a word, with a text's length above it: no two rows lay
  // out alike.
  thread_local std::vector<unsigned char> row;
  if (row.size() < size) row.resize(size);
  unsigned char* at = row.data();
  for (const auto& c : columns) {
    const auto type = static_cast<std::uint64_t>(c.type);
    switch (c.type) {
      case ColumnType::Integer:
        at = put_word(put_word(at, type), static_cast<std::uint64_t>(c.integer));
        break;
      case ColumnType::Real: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &c.real, sizeof bits);
        at = put_word(put_word(at, type), bits);
        break;
      }
      case ColumnType::Text:
      case ColumnType::Blob:
        at = put_word(at, type | static_cast<std::uint64_t>(c.bytes.size()) << 8);
        if (!c.bytes.empty()) {
          std::memcpy(at, c.bytes.data(), c.bytes.size());
          at += c.bytes.size();
        }
        break;
      case ColumnType::Null: at = put_word(at, type); break;
    }
  }
  const auto& secret = digest_secret().bytes;
  const auto digest = XXH3_64bits_withSecret(row.data(), size, secret.data(), secret.size());
  // A rare long row's buffer is not held for the thread's life.
  if (row.size() > (1u << 20)) row = {};
  return digest;
}

}  // namespace zarvo::database
