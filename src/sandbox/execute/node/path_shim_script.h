#pragma once
// "path-shim.cjs", preloaded before the entry script: maps the virtual roots
// "/input", "/work", "/output", "/tmp" and "/mnt" onto the run directory,
// refuses writes under read-only mounts and symbolic links, and blocks the
// runtime's network modules and globals. A first barrier only: the runtime's
// permission flags and the OS confinement stay the walls.
#include <string>
#include <vector>

namespace zarvo::sandbox {

// `host_root`: the run directory; `read_only_virtual_roots`: "/mnt/<name>"
// of every read-only mount, in staging order; `host_read_paths`: the further
// host folders the run may read (the launch's read paths: the shell's
// package), which pass untranslated even where they begin like a virtual
// root ("/work/...", "/mnt/...").
std::string build_path_shim_cjs(const std::string& host_root, const std::vector<std::string>& read_only_virtual_roots,
                                const std::vector<std::string>& host_read_paths = {});

}  // namespace zarvo::sandbox
