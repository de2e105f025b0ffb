// The file commands' text parsers on arbitrary input: relative paths, ignore
// files and their matching, fuzzy matching, file names and content sniffing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"
#include "commands/files/attachments.h"
#include "commands/files/fuzzy_match.h"
#include "commands/files/ignore_rules.h"
#include "commands/files/mime_types.h"

using namespace zarvo::commands::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\n');
  std::string_view first = input.substr(0, split);
  std::string_view second = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  (void)validate_relative_path(input);
  (void)final_component(input);
  (void)unique_attachment_name(first, "0123abcd");
  (void)sniff_mime_type(input);
  (void)path_extension(first);
  auto rules = parse_ignore_text(second);
  (void)match_ignore_rules(rules, first, first.substr(first.rfind('/') + 1), size % 2 == 0);
  (void)fuzzy_match(first.substr(0, 32), second.substr(0, 256));
  return 0;
}
