#pragma once
// "path-shim.cjs", preloaded before the entry script: maps the virtual roots
// "/input", "/work", "/output", "/tmp" and "/mnt" onto the run directory,
// refuses writes under read-only mounts and symbolic links, and blocks the
// runtime's network modules and globals. A first barrier only: the runtime's
// permission flags and the OS confinement stay the walls.
#include <string>
#include <vector>

namespace zarvo::sandbox {

// `read_only_virtual_roots`: "/mnt/<name>" of every read-only mount, in
// staging order. The run directory and the further host folders the run may
// read (the launch's read paths: the shell's package, which pass untranslated
// even where they begin like a virtual root, "/work/..." or "/mnt/...") come
// from the runtime's permission flags when the shim runs.
std::string build_path_shim_cjs(const std::vector<std::string>& read_only_virtual_roots);

}  // namespace zarvo::sandbox
