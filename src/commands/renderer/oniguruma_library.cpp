/*
 * Loads the regex library at run time on the first call and resolves its symbols by name into one
 * static table, whose address later calls get back without further lookups.
 */
#include "commands/renderer/oniguruma_library.h"

#include <dlfcn.h>

namespace zarvo::commands::renderer {

namespace {

// F is deduced from the table's field, so each pointer takes the type the Oniguruma header
// declares; dlsym itself checks only the name.
template <class F>
bool bind(void* handle, F& target, const char* name) {
  target = reinterpret_cast<F>(dlsym(handle, name));
  return target != nullptr;
}

}  // namespace

const OnigurumaLibrary* oniguruma() {
  // A function-local static runs the lambda once, even with threads racing to be first; a null
  // result is kept too, so a failed load is not retried.
  static const OnigurumaLibrary* library = []() -> const OnigurumaLibrary* {
    void* handle = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static OnigurumaLibrary lib;
    // The && chain stops at the first missing name, leaving the later fields null.
    bool ok = bind(handle, lib.initialize, "onig_initialize") && bind(handle, lib.compile, "onig_new") &&
              bind(handle, lib.free_regex, "onig_free") && bind(handle, lib.search, "onig_search_with_param") &&
              bind(handle, lib.match, "onig_match_with_param") &&
              bind(handle, lib.region_new, "onig_region_new") && bind(handle, lib.region_free, "onig_region_free") &&
              bind(handle, lib.region_clear, "onig_region_clear") &&
              bind(handle, lib.region_resize, "onig_region_resize") &&
              bind(handle, lib.match_param_new, "onig_new_match_param") &&
              bind(handle, lib.match_param_init, "onig_initialize_match_param") &&
              bind(handle, lib.match_param_free, "onig_free_match_param") &&
              bind(handle, lib.set_retry_limit_in_match, "onig_set_retry_limit_in_match_of_match_param") &&
              bind(handle, lib.set_retry_limit_in_search, "onig_set_retry_limit_in_search_of_match_param") &&
              bind(handle, lib.error_text, "onig_error_code_to_str");
    lib.utf8 = static_cast<OnigEncoding>(dlsym(handle, "OnigEncodingUTF8"));
    // This symbol is a pointer variable, so dlsym yields the address of a pointer, read once
    // below; the UTF-8 symbol is the encoding object itself.
    auto* syntax = static_cast<OnigSyntaxType**>(dlsym(handle, "OnigDefaultSyntax"));
    if (!ok || !lib.utf8 || !syntax) return nullptr;
    lib.syntax = *syntax;
    OnigEncoding encodings[] = {lib.utf8};
    lib.initialize(encodings, 1);
    return &lib;
  }();
  return library;
}

}  // namespace zarvo::commands::renderer
