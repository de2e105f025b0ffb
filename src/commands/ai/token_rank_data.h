#pragma once
// The encoder files of the three published encodings, embedded in the binary
// at build time (fetched and checksum-checked by scripts/fetch-token-ranks.sh).
#include <string_view>

#include "commands/ai/bpe_encoding.h"

namespace zarvo::commands::ai {

std::string_view embedded_encoder_file(EncodingName name);

}  // namespace zarvo::commands::ai
