#pragma once
// SQLite's own full-text tokenizer ("unicode61" with its default options), so
// that text can be matched word for word as a full-text table built with it
// would match it: the same separators, case folding and diacritic removal.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/db_error.h"

struct Fts5Tokenizer;
struct fts5_tokenizer;
struct fts5_api;

namespace zarvo::database {

class Connection;

// The full-text module's API on `db`.
DbResult<fts5_api*> fts5_api_of(Connection& db);

// The tokens of one text, folded; views into a buffer that the next call to
// `FtsTokenizer::tokenize` with the same object overwrites.
class FtsTokens {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // How many bytes of the tokenized text the tokens were read from; less than
  // its size when separators were dropped.
  std::size_t source_bytes() const { return source_bytes_; }
  void clear() {
    text_.clear();
    ends_.clear();
    source_bytes_ = 0;
  }
  void push(std::string_view token, std::size_t source_bytes) {
    text_.append(token);
    ends_.push_back(text_.size());
    source_bytes_ += source_bytes;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::size_t source_bytes_ = 0;
};

class FtsTokenizer {
 public:
  // The tokenizer registered on `db`; it lives on after `db` closes only as
  // long as SQLite keeps the module, so keep it no longer than the connection.
  static DbResult<FtsTokenizer> open(Connection& db);

  ~FtsTokenizer();
  FtsTokenizer(FtsTokenizer&& other) noexcept
      : api_(std::exchange(other.api_, nullptr)), instance_(std::exchange(other.instance_, nullptr)) {}
  FtsTokenizer& operator=(FtsTokenizer&& other) noexcept;
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

  // Replaces `out` with the tokens of `text`, in order.
  DbResult<void> tokenize(std::string_view text, FtsTokens& out) const;

 private:
  FtsTokenizer(fts5_tokenizer* api, Fts5Tokenizer* instance) : api_(api), instance_(instance) {}

  fts5_tokenizer* api_ = nullptr;  // owned: a copy of the module's functions
  Fts5Tokenizer* instance_ = nullptr;
};

}  // namespace zarvo::database
