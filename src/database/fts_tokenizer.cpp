/*
 * Gets the unicode61 tokenizer from a connection's FTS5 module and runs it on text outside of any
 * table. The API pointer is fetched through a SELECT, the tokenizer's functions are copied to the
 * heap, and one instance is made from them; the FtsTokenizer object owns both. Tokens then reach
 * the caller's FtsTokens through a C callback.
 */
#include "database/fts_tokenizer.h"

#include <sqlite3.h>

#include <climits>
#include <memory>

#include "database/sqlite_connection.h"

namespace zarvo::database {

// SQLite hands out the full-text API only through a pointer-typed parameter.
DbResult<fts5_api*> fts5_api_of(Connection& db) {
  auto statement = db.prepare("SELECT fts5(?1)");
  if (!statement) return std::unexpected(statement.error());
  fts5_api* api = nullptr;
  // FTS5 accepts the pointer only under this exact type string, and writes its API's address
  // through it during the step below.
  if (sqlite3_bind_pointer(statement->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(sqlite3_extended_errcode(db.raw()), db.last_error_text()));
  }
  if (auto step = statement->step(); !step) return std::unexpected(step.error());
  if (api == nullptr) return std::unexpected(DbError::misuse("full-text search is not available"));
  return api;
}

namespace {

constexpr const char* TOKENIZER_NAME = "unicode61";

int collect_token(void* context, int /*flags*/, const char* token, int size, int start, int end) {
  // The span in the source can differ from the token's size: "É" is two bytes, its folded token
  // "e" one.
  static_cast<FtsTokens*>(context)->push(std::string_view(token, static_cast<std::size_t>(size)),
                                         static_cast<std::size_t>(end - start));
  return SQLITE_OK;
}

}  // namespace

DbResult<FtsTokenizer> FtsTokenizer::open(Connection& db) {
  auto api = fts5_api_of(db);
  if (!api) return std::unexpected(api.error());
  void* user_data = nullptr;
  auto module = std::make_unique<fts5_tokenizer>();
  if (int rc = (*api)->xFindTokenizer(*api, TOKENIZER_NAME, &user_data, module.get()); rc != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(rc, "no unicode61 tokenizer"));
  }
  Fts5Tokenizer* instance = nullptr;
  if (int rc = module->xCreate(user_data, nullptr, 0, &instance); rc != SQLITE_OK) {
    return std::unexpected(DbError::sqlite(rc, "the unicode61 tokenizer could not be made"));
  }
  // Ownership passes on only now; on the earlier returns the unique_ptr frees the copy.
  return FtsTokenizer(module.release(), instance);
}

FtsTokenizer::~FtsTokenizer() {
  // The instance goes first, since xDelete is read from api_.
  if (instance_ != nullptr) api_->xDelete(instance_);
  delete api_;
}

FtsTokenizer& FtsTokenizer::operator=(FtsTokenizer&& other) noexcept {
  if (this != &other) {
    if (instance_ != nullptr) api_->xDelete(instance_);
    delete api_;
    api_ = std::exchange(other.api_, nullptr);
    instance_ = std::exchange(other.instance_, nullptr);
  }
  return *this;
}

DbResult<void> FtsTokenizer::tokenize(std::string_view text, FtsTokens& out) const {
  out.clear();
  // xTokenize takes the length as an int.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DbError::local(DbError::Kind::IntegerOutOfRange, std::to_string(text.size())));
  }
  // Document tokenizing: what the table does when a row is written.
  int rc = api_->xTokenize(instance_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                           collect_token);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, std::nullopt));
  return {};
}

}  // namespace zarvo::database
