#pragma once
// Oniguruma, opened privately. Its shared library also exports the POSIX
// names regcomp and regexec; linked into the program, those would stand in
// for the C library's for every other library of the process (the desktop's
// graphics driver calls them, with the C library's structures, and hangs).
// Opened with RTLD_LOCAL its names stay its own.
#include <oniguruma.h>

namespace zarvo::commands::renderer {

struct OnigurumaLibrary {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_new) compile = nullptr;
  decltype(&onig_free) free_regex = nullptr;
  decltype(&onig_search_with_param) search = nullptr;
  decltype(&onig_match_with_param) match = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_region_clear) region_clear = nullptr;
  decltype(&onig_region_resize) region_resize = nullptr;
  decltype(&onig_new_match_param) match_param_new = nullptr;
  decltype(&onig_initialize_match_param) match_param_init = nullptr;
  decltype(&onig_free_match_param) match_param_free = nullptr;
  decltype(&onig_set_retry_limit_in_match_of_match_param) set_retry_limit_in_match = nullptr;
  decltype(&onig_set_retry_limit_in_search_of_match_param) set_retry_limit_in_search = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

// The library with every function found and UTF-8 set up, or null when it
// cannot be opened (highlighting then leaves code plain).
const OnigurumaLibrary* oniguruma();

}  // namespace zarvo::commands::renderer
