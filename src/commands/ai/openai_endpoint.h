#pragma once
// Where the OpenAI clients of this area (embeddings, speech) send their
// requests: the public API unless a test points them at a loopback server.
#include <string>

namespace zarvo::commands::ai {

std::string openai_api_base();
void set_openai_api_base(std::string base);

// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_text(int status);

}  // namespace zarvo::commands::ai
