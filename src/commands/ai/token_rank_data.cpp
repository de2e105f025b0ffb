/*
 * Places three encoder files in the binary's read-only data through assembler directives and hands
 * them out as views. The macro puts a begin and an end symbol around the bytes of a file, the
 * extern "C" block makes these symbols known to C++, and embedded_encoder_file subtracts one from
 * the other to get the length. The bytes are neither copied nor parsed, so a view stays valid
 * while the program runs.
 */
#include "commands/ai/token_rank_data.h"

// ZARVO_TOKEN_RANKS_DIR names the folder the build fetched the files into;
// ZARVO_TOKEN_RANKS_SHA256 is the package checksum, so that a new pin also
// changes this file's compile hash and no stale object is reused.
#ifndef ZARVO_TOKEN_RANKS_DIR
#error "ZARVO_TOKEN_RANKS_DIR must name the folder of the fetched encoder files"
#endif

// The end label stands before the extra zero byte, so that byte follows the data without counting
// in its length. The closing .previous returns the assembler to the section it was in; without it,
// what the compiler emits next would land in .rodata.
#define ZARVO_EMBED(symbol, file)                                     \
  __asm__(".section .rodata\n"                                        \
          ".balign 16\n"                                              \
          ".global " #symbol "_begin\n"                               \
          ".hidden " #symbol "_begin\n" #symbol "_begin:\n"           \
          ".incbin \"" ZARVO_TOKEN_RANKS_DIR "/" file "\"\n"          \
          ".global " #symbol "_end\n"                                 \
          ".hidden " #symbol "_end\n" #symbol "_end:\n"               \
          ".byte 0\n"                                                 \
          ".previous\n")

ZARVO_EMBED(zarvo_o200k_base, "o200k_base.json");
ZARVO_EMBED(zarvo_cl100k_base, "cl100k_base.json");
ZARVO_EMBED(zarvo_p50k_base, "p50k_base.json");

extern "C" {
extern const char zarvo_o200k_base_begin[];
extern const char zarvo_o200k_base_end[];
extern const char zarvo_cl100k_base_begin[];
extern const char zarvo_cl100k_base_end[];
extern const char zarvo_p50k_base_begin[];
extern const char zarvo_p50k_base_end[];
}

namespace zarvo::commands::ai {

namespace {
[[maybe_unused]] constexpr const char* PINNED_PACKAGE_SHA256 = ZARVO_TOKEN_RANKS_SHA256;
}

std::string_view embedded_encoder_file(EncodingName name) {
  switch (name) {
    case EncodingName::O200kBase:
      return {zarvo_o200k_base_begin, static_cast<std::size_t>(zarvo_o200k_base_end - zarvo_o200k_base_begin)};
    case EncodingName::Cl100kBase:
      return {zarvo_cl100k_base_begin, static_cast<std::size_t>(zarvo_cl100k_base_end - zarvo_cl100k_base_begin)};
    case EncodingName::P50kBase:
      return {zarvo_p50k_base_begin, static_cast<std::size_t>(zarvo_p50k_base_end - zarvo_p50k_base_begin)};
  }
  // A name without a case above gets an empty view.
  return {};
}

}  // namespace zarvo::commands::ai
