/*
 * Turns a bash request into the text of a Node module that runs the script in just-bash, and finds
 * the bundle that module loads. The text is a head of generated constants followed by a fixed
 * body, and the body reads `request`, `mountEntries` and `justBashBundleInReadPath` by name, so
 * both halves must change together. The resolved bundle path feeds the choice of the readable
 * folder, and only the part of the path below that folder goes into the text. Nothing is executed
 * here and no state is kept between calls.
 */
#include "sandbox/execute/node/shell_runner.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "json/writer.h"
#include "mcp/bundled_node.h"

namespace zarvo::sandbox {

namespace {

// stat follows links, so a link to a regular file passes too; a missing path, a folder or a failed
// lookup all give false.
bool regular_file_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A JSON string is also a valid JavaScript string literal, so the writer's escaping is enough to
// paste text into the module: a"b comes out as "a\"b".
std::string js_string(std::string_view text) {
  json::JsonWriter w;
  w.value(text);
  return std::move(w).str();
}

// The writable root is left out of the bundle search, so a bundle the script wrote there is not
// picked up. A blank `cwd` becomes /work, and a relative one throws before the try block, which
// ends the module with an uncaught error. Exit code 127, or a matching message in stderr, adds the
// hint about the supported commands; an exit code that is not an integer becomes 1. Names used
// here without a declaration come from the head that build_bash_runner_script writes.
constexpr std::string_view kRunnerBody = R"JS(
// The script holds no host path: the mounts are virtual paths, which the path
// shim maps onto the run directory as this process sees it, and the bundle is
// found in the folders the runtime lets it read (the same under bubblewrap's
// neutral paths and the launcher's host paths).
const remapPath = globalThis.__zarvoSandboxRemapPath;
if (typeof remapPath !== "function") throw new Error("zarvo_bash needs the sandbox path shim");
const permissionFlag = (prefix) =>
  process.execArgv.filter((arg) => arg.startsWith(prefix)).map((arg) => arg.slice(prefix.length));
const runRoot = permissionFlag("--allow-fs-write=")[0];
const justBashBundlePath = permissionFlag("--allow-fs-read=")
  .filter((dir) => dir !== runRoot)
  .map((dir) => path.join(dir, justBashBundleInReadPath))
  .find((candidate) => existsSync(candidate));
if (!justBashBundlePath) throw new Error("zarvo_bash: the just-bash bundle is not among the readable folders");
const { Bash, InMemoryFs, MountableFs, OverlayFs, ReadWriteFs } = await import(pathToFileURL(justBashBundlePath).href);

const allowedCommands = ["pwd", "ls", "cat", "head", "tail", "wc", "find", "rg", "grep", "sed", "awk", "sort", "uniq",
  "tr", "cut", "paste", "printf", "echo", "cp", "mv", "rm", "mkdir", "touch", "jq", "diff"];

const virtualFs = new MountableFs({ base: new InMemoryFs() });
for (const entry of mountEntries) {
  const root = remapPath(entry.mountPoint);
  const fs = entry.readOnly
    ? new OverlayFs({ root, mountPoint: "/", readOnly: true, maxFileReadSize: 0 })
    : new ReadWriteFs({ root, maxFileReadSize: 0 });
  virtualFs.mount(entry.mountPoint, fs);
}

const cwd = typeof request.cwd === "string" && request.cwd.trim() ? request.cwd.trim() : "/work";
if (!cwd.startsWith("/")) {
  throw new Error("zarvo_bash cwd must be an absolute virtual path, got: " + cwd);
}

const bash = new Bash({ fs: virtualFs, cwd, commands: allowedCommands });
const execOptions = {
  cwd,
  env: request.env && typeof request.env === "object" ? request.env : {},
  stdin: typeof request.stdin === "string" ? request.stdin : undefined,
  rawScript: request.rawScript === true,
};

const unavailableCommandPattern =
  /command not (?:found|available)|not available in browser environments|security violation:\s*dynamic import/i;
const unavailableCommandHint =
  "zarvo_bash runs just-bash, a constrained virtual shell for file inspection and simple text edits. Use the file/text command surface from the tool schema, such as cat, rg, grep, sed, awk, cp, mv, jq, and diff; for JavaScript or MCP batching use zarvo_node_sandbox_execute.\n";

try {
  const result = await bash.exec(request.script, execOptions);
  if (result.stdout) process.stdout.write(result.stdout);
  const stderr = typeof result.stderr === "string" ? result.stderr : "";
  if (stderr) process.stderr.write(stderr);
  if (Number(result.exitCode) === 127 || unavailableCommandPattern.test(stderr)) {
    process.stderr.write(unavailableCommandHint);
  }
  process.exitCode = Number.isInteger(result.exitCode) ? result.exitCode : 1;
} catch (error) {
  const message = error instanceof Error ? (error.stack || error.message) : String(error);
  process.stderr.write(message.endsWith("\n") ? message : message + "\n");
  if (unavailableCommandPattern.test(message)) process.stderr.write(unavailableCommandHint);
  process.exitCode = 1;
}
)JS";

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_just_bash_bundle_path(const framework::AppHandle*) {
  // Release builds look only beside the program (its "scripts" folder, where
  // the build installs the pinned package); development builds also look in
  // the source tree. Never the current directory: a folder planted there
  // would be loaded as the shell.
  std::vector<std::filesystem::path> candidates;
#if defined(ZARVO_SOURCE_DIR) && !defined(NDEBUG)
  // Pushed first, so the source tree's bundle wins when both places hold one.
  candidates.push_back(std::filesystem::path(ZARVO_SOURCE_DIR) / kJustBashBundleRelative);
#endif
  if (auto dir = mcp::executable_dir()) candidates.push_back(*dir / kJustBashBundleRelative);
  for (const auto& candidate : candidates) {
    // A candidate that is absent only moves the search on, while one that exists but cannot be
    // resolved ends it with an error.
    if (!regular_file_at(candidate)) continue;
    std::error_code ec;
    // Links are resolved here, so the readable folder is later derived from where the bundle
    // really lies.
    auto canonical = std::filesystem::canonical(candidate, ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve just-bash bundle `{}`: {}", candidate.string(), ec.message()));
    return canonical;
  }
  return std::unexpected(std::string(
      "just-bash is configured for zarvo_bash but the runtime bundle was not found under "
      "scripts/node_modules/just-bash/dist/bundle/index.js or the application's scripts folder beside the program"));
}

std::filesystem::path just_bash_read_path(const std::filesystem::path& bundle) {
  // For /opt/app/scripts/node_modules/just-bash/dist/bundle/index.js the climb passes bundle, dist
  // and just-bash and stops at /opt/app/scripts/node_modules. The root test is what ends the loop
  // otherwise, since the parent of "/" is "/" again.
  for (auto p = bundle.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename() == "node_modules") return p;
  }
  // Without an enclosing node_modules, the bundle's own folder is the one to read.
  return bundle.parent_path();
}

std::expected<std::string, std::string> build_bash_runner_script(const BashRunRequest& request,
                                                                 const std::vector<BashMount>& mounts,
                                                                 const std::filesystem::path& bundle) {
  // The request travels as JSON data, so quotes and line breaks in the script cannot end the
  // literal and become module code.
  json::JsonWriter r;
  r.begin_object();
  r.key("script").value(request.code);
  r.key("cwd").value(request.cwd.value_or("/work"));
  r.key("stdin");
  // Null keeps "no stdin" apart from an empty one: the body turns null into undefined but passes
  // an empty string on.
  if (request.stdin_text) r.value(*request.stdin_text);
  else r.null();
  r.key("env").begin_object();
  for (const auto& [name, value] : request.env) r.key(name).value(value);
  r.end_object();
  r.key("rawScript").value(request.raw_script);
  r.end_object();

  json::JsonWriter m;
  m.begin_array();
  auto add_mount = [&m](std::string_view point, bool read_only) {
    m.begin_object();
    m.key("mountPoint").value(point);
    m.key("readOnly").value(read_only);
    m.end_object();
  };
  add_mount("/input", true);
  add_mount("/work", false);
  add_mount("/output", false);
  add_mount("/tmp", false);
  // The flag is inverted because the entry states `readOnly`: a mount "docs" with read_write false
  // becomes mountPoint "/mnt/docs" with readOnly true.
  for (const auto& mount : mounts) add_mount("/mnt/" + mount.mount_name, !mount.read_write);
  m.end_array();

  // Continuing the example above, this is just-bash/dist/bundle/index.js, which the body joins to
  // each readable folder until a file exists there.
  const auto in_read_path = bundle.lexically_relative(just_bash_read_path(bundle));
  std::string script = "import path from \"node:path\";\nimport { existsSync } from \"node:fs\";\n";
  script += "import { pathToFileURL } from \"node:url\";\n";
  // The constants must stand before the body, because a `const` cannot be read before its
  // declaration has run.
  script += "const request = " + std::move(r).str() + ";\n";
  script += "const mountEntries = " + std::move(m).str() + ";\n";
  script += "const justBashBundleInReadPath = " + js_string(in_read_path.string()) + ";\n";
  script += kRunnerBody;
  return script;
}

}  // namespace zarvo::sandbox
