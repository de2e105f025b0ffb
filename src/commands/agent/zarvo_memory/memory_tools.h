#pragma once
// The agent's memory tools: `zarvo_memory_manage` creates, updates or deletes
// one memory of the calling assistant, `zarvo_memory_recall` finds its
// memories by meaning (or by words when no embedding key is at hand).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/cancellation.h"
#include "json/json.h"

namespace zarvo::commands::agent::zarvo_memory {

struct MemoryToolContentItem {
  std::string type = "text";
  std::string text;
};

struct MemoryToolEntry {
  std::string id;
  std::string name;
  std::string content;
  std::string memory_type;
  std::optional<std::string> category;  // written as null when absent
  std::optional<double> similarity;     // left out when absent
  std::optional<std::string> created_at;
};

struct MemoryToolResult {
  bool success = true;
  std::string message;
  std::optional<std::vector<MemoryToolContentItem>> content;
  std::optional<MemoryToolEntry> memory;
  std::optional<std::vector<MemoryToolEntry>> memories;
  std::optional<bool> is_error;
};

json::Json memory_tool_result_json(const MemoryToolResult& result);

// The keys an embedding may use; the call's own only (never the process
// environment's).
struct EmbeddingKeys {
  std::optional<std::string> openai;
  std::optional<std::string> plan;
  // The call's token: a cancelled call stops its embedding request at once.
  const framework::CancellationToken* cancel = nullptr;
};

std::expected<MemoryToolResult, std::string> run_memory_manage_tool(const json::Json& arguments,
                                                                    const std::string& assistant_id,
                                                                    const EmbeddingKeys& keys);

std::expected<MemoryToolResult, std::string> run_memory_recall_tool(const json::Json& arguments,
                                                                    const std::string& assistant_id,
                                                                    const EmbeddingKeys& keys);

// One line per entry: "{i}. [{category}] {name} (id: {id}): {content}" and
// " (similarity: {:.2})" when the entry has a score.
std::vector<std::string> format_recall_lines(const std::vector<MemoryToolEntry>& entries);

// Installs both tools in the native dispatch.
void install_memory_tools();

}  // namespace zarvo::commands::agent::zarvo_memory
