#pragma once
// Single-statement operations on the memories table, each on its own
// connection. Errors are the texts the page sees. Every write also refreshes
// the row in the vector search's copy.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/memories/embedding_blob.h"
#include "commands/memories/memory_records.h"

namespace zarvo::commands::memories {

template <class T>
using TextResult = std::expected<T, std::string>;
using Bytes = std::vector<std::uint8_t>;

struct NewMemory {
  std::string name;
  std::string content;
  std::optional<Bytes> embedding;
  std::optional<std::string> memory_type;
  std::optional<std::string> category;
  std::optional<std::string> assistant_uuid;
};

struct MemoryUpdate {
  std::string id;
  std::string name;
  std::string content;
  std::string memory_type;
  std::optional<Bytes> embedding;
  std::string category;
  std::optional<std::string> assistant_uuid;
  // The stored embedding stays as it is; `embedding` is not written.
  bool keep_embedding = false;
  // Set: the row changes only while this assistant owns it, else "No memory
  // found with id: {}" (an agent never reaches another assistant's memory).
  std::optional<std::string> required_owner{};
};

TextResult<MemoryRecord> fetch_memory(const std::string& id);
TextResult<MemoryRecord> insert_memory(const NewMemory& memory);
TextResult<MemoryRecord> update_memory_row(const MemoryUpdate& update);
// With `required_owner`, only a row that assistant owns is deleted.
TextResult<void> delete_memory_row(const std::string& id,
                                   const std::optional<std::string>& required_owner = std::nullopt);
TextResult<bool> memory_exists(const std::string& uuid);
TextResult<MemoryRecord> write_imported_memory(const ImportMemoryData& item, const EmbeddingVector& vector,
                                               bool exists, bool overwrite);
TextResult<std::vector<MemoryRecord>> list_memories(const std::optional<MemoryFilter>& filter);
TextResult<std::vector<MemoryRecord>> search_memories_text(const SearchFilter& filter);

// The full-text expression of a memory query: each word of two or more bytes
// as a quoted string, a prefix ("word"*) when the tokenizer keeps it whole,
// joined with OR; empty when no word is left.
std::string memory_match_expression(const std::string& query);

}  // namespace zarvo::commands::memories
