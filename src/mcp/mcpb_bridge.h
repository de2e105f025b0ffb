#pragma once
// The bundle bridge: our Node.js script "mcpb-bridge.js" in the folder
// "scripts" beside the executable, run for one operation per process (one
// request on its standard input, one response on its standard output). The
// run is bounded at 60 seconds, after which its process group is killed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "json/json.h"

namespace zarvo::mcp {

std::expected<std::filesystem::path, std::string> find_bridge_script();

// The response's data (null when none), or the error text.
std::expected<json::Json, std::string> call_mcpb_bridge(const framework::AppHandle* app, std::string_view command,
                                                        json::Json params,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// Reads the script's whole standard output as one response.
std::expected<json::Json, std::string> read_bridge_response(std::string_view output);

}  // namespace zarvo::mcp
