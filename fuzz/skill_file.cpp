// Skill files: the front-matter split, the YAML reader and the conversion to JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/runtime_assembly/skills.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zarvo::api::SkillSource source{"app", "fuzz", true};
  if (auto skill = zarvo::api::parse_skill_file(text, "fuzz_skill", source)) {
    (void)zarvo::api::skill_aliases(*skill);
    (void)zarvo::api::skill_catalog_entry(*skill);
  }
  return 0;
}
