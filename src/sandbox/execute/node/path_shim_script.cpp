/*
 * Builds the text of a CommonJS preload script that gives a Node.js process a small virtual file
 * tree. The text is a fixed head, one generated constant with the read-only roots, and a fixed
 * body, so the same roots give the same script whatever the run directory. When it runs, the head
 * reads the run directory from the process's own flags; the body then replaces functions on the
 * shared fs, fs/promises, process and os objects and Module._load. A wrapped file call resolves
 * its path to a virtual and a host path, refuses writes under a read-only root, and passes the
 * host path to the original function.
 */
#include "sandbox/execute/node/path_shim_script.h"

#include "json/writer.h"

namespace zarvo::sandbox {

namespace {

// Gives the list as a JSON array, which is also a valid JavaScript expression, so it can stand as
// a constant's value in the script. An empty list still gives an array, and the lookups over it
// then match nothing.
std::string json_string_array(const std::vector<std::string>& texts) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& t : texts) w.value(t);
  w.end_array();
  // str() is called on the writer as an rvalue, so this is the writer's last use and has to follow
  // end_array().
  return std::move(w).str();
}

// Only the joined form "--flag=value" is matched, so the launch arguments must be written that
// way, and the first write flag is taken as the run directory. With "--allow-fs-read=/r",
// "--allow-fs-read=/opt/sh" and "--allow-fs-write=/r", hostRoot is "/r" and hostReadPaths is
// ["/opt/sh"]. The run directory is dropped from that list because Module._load lets modules under
// a listed path load network modules, which the run's own code must not get. A missing or relative
// write path throws, which stops the process before the entry script.
constexpr std::string_view kShimHead = R"JS(const path = require("node:path");
const fs = require("node:fs");
const fsPromises = require("node:fs/promises");
const Module = require("node:module");
const { syncBuiltinESMExports } = Module;

// The run directory and the further folders this process may read, as it
// sees them: the runtime's permission flags name them. The file holds no
// path of its own, so it serves under bubblewrap (which shows the run
// directory at a neutral path) and under the launcher (the host's) alike.
const permissionFlag = (prefix) =>
  process.execArgv.filter((arg) => arg.startsWith(prefix)).map((arg) => arg.slice(prefix.length));
const hostRoot = permissionFlag("--allow-fs-write=")[0];
if (typeof hostRoot !== "string" || !path.isAbsolute(hostRoot)) {
  throw new Error("Zarvo sandbox path shim: the run directory is not among the runtime's permissions");
}
const hostReadPaths = permissionFlag("--allow-fs-read=").filter((p) => p !== hostRoot);
)JS";

// Path rules, for a run directory "/tmp/r": "/tmp/r/work/a" lies inside it and stays as it is,
// with the virtual path "/work/a", while "/tmp/x" does not and maps to "/tmp/r/tmp/x".
// "/work/../../x" throws, since its second ".." is met at depth 0. A relative path is resolved
// against the working directory first. The wrappers skip names a target lacks, so one list serves
// both fs and fs/promises. syncBuiltinESMExports() has to follow the replacements, or named ES
// module imports would keep the unwrapped functions.
constexpr std::string_view kShimBody = R"JS(
const blockedBuiltins = new Set(["http", "https", "net", "tls", "dgram", "dns", "http2"]);
const blockNetwork = () => {
  throw new Error("Direct network access is disabled in the Zarvo sandbox");
};
for (const name of ["fetch", "WebSocket", "EventSource"]) {
  if (name in globalThis) {
    Object.defineProperty(globalThis, name, {
      configurable: false,
      writable: false,
      value: blockNetwork,
    });
  }
}
const originalLoad = Module._load;
const isHostReadPath = (value) =>
  typeof value === "string" && hostReadPaths.some((p) => value === p || value.startsWith(p + path.sep));
Module._load = function (request, ...rest) {
  // The pinned packages the run may read (the shell's) load what they
  // need; the code of the run cannot place a file there.
  const parent = rest[0];
  const fromHostPackage = parent && isHostReadPath(parent.filename);
  if (typeof request === "string" && !fromHostPackage) {
    const bare = request.startsWith("node:") ? request.slice(5) : request;
    if (blockedBuiltins.has(bare)) {
      throw new Error(`Direct network module ${request} is disabled in the Zarvo sandbox`);
    }
  }
  return originalLoad.apply(this, [request, ...rest]);
};

const rootMappings = [
  ["/input", path.join(hostRoot, "input")],
  ["/work", path.join(hostRoot, "work")],
  ["/output", path.join(hostRoot, "output")],
  ["/tmp", path.join(hostRoot, "tmp")],
  ["/mnt", path.join(hostRoot, "mounts")],
];

const toPosix = (value) => String(value).split(path.sep).join("/");

const virtualPathFromHostPath = (value) => {
  if (typeof value !== "string" || value.length === 0) return null;
  const relative = path.relative(hostRoot, value);
  if (relative === "" || relative === ".") return "/";
  if (relative.startsWith("..") || path.isAbsolute(relative)) return null;
  const virtual = "/" + toPosix(relative);
  if (virtual === "/mounts") return "/mnt";
  if (virtual.startsWith("/mounts/")) return "/mnt/" + virtual.slice("/mounts/".length);
  return virtual;
};

const normalizeVirtualPath = (value) => {
  if (typeof value !== "string" || value.length === 0) return null;
  if (path.isAbsolute(value)) {
    let depth = 0;
    for (const segment of value.split("/")) {
      if (segment === "" || segment === ".") continue;
      if (segment === "..") {
        if (depth === 0) throw new Error("sandbox path escapes the virtual root");
        depth -= 1;
      } else {
        depth += 1;
      }
    }
    const normalized = path.posix.normalize(value);
    return normalized.startsWith("/") ? normalized : null;
  }
  return virtualPathFromHostPath(path.resolve(process.cwd(), value));
};

const resolveVirtualPath = (value) => {
  // A host path inside the run directory (the entry script's own, say) is
  // already translated: mapping it again would send a run directory that
  // lies under /tmp into its own "tmp" folder.
  if (typeof value === "string" && path.isAbsolute(value)) {
    const fromHost = virtualPathFromHostPath(path.resolve(value));
    if (fromHost !== null && fromHost !== "/") return { hostPath: path.resolve(value), virtualPath: fromHost };
    // The host folders the run may read besides its own (the shell's
    // package) are used as they are, whatever virtual root they resemble.
    if (isHostReadPath(path.resolve(value))) return null;
  }
  const virtualPath = normalizeVirtualPath(value);
  if (virtualPath === null) return null;
  for (const [root, hostDir] of rootMappings) {
    if (virtualPath === root || virtualPath.startsWith(root + "/")) {
      const suffix = virtualPath.slice(root.length).replace(/^\/+/, "");
      return { hostPath: suffix ? path.join(hostDir, suffix) : hostDir, virtualPath };
    }
  }
  return null;
};

const isReadOnlyPath = (virtualPath) => {
  if (typeof virtualPath !== "string" || !virtualPath.startsWith("/mnt")) return false;
  return readOnlyVirtualRoots.some((root) => virtualPath === root || virtualPath.startsWith(root + "/"));
};

const ensureWritable = (value) => {
  const resolved = resolveVirtualPath(value);
  if (resolved && isReadOnlyPath(resolved.virtualPath)) {
    throw new Error("Sandbox mount is read-only: " + resolved.virtualPath);
  }
};

const remap = (value) => {
  if (typeof value !== "string") return value;
  const resolved = resolveVirtualPath(value);
  return resolved ? resolved.hostPath : value;
};

const wrapOnePath = (target, name, write) => {
  const original = target[name];
  if (typeof original !== "function") return;
  target[name] = function (...args) {
    if (args.length >= 1) {
      if (write) ensureWritable(args[0]);
      args[0] = remap(args[0]);
    }
    return original.apply(this, args);
  };
};

const wrapTwoPaths = (target, name, writeFirst, writeSecond) => {
  const original = target[name];
  if (typeof original !== "function") return;
  target[name] = function (...args) {
    if (args.length >= 1) {
      if (writeFirst) ensureWritable(args[0]);
      args[0] = remap(args[0]);
    }
    if (args.length >= 2) {
      if (writeSecond) ensureWritable(args[1]);
      args[1] = remap(args[1]);
    }
    return original.apply(this, args);
  };
};

const blockFunction = (target, name, message) => {
  if (typeof target[name] !== "function") return;
  target[name] = function () {
    throw new Error(message);
  };
};

const readNames = ["access", "accessSync", "exists", "existsSync", "lstat", "lstatSync", "opendir", "opendirSync",
  "readdir", "readdirSync", "readFile", "readFileSync", "readlink", "readlinkSync", "realpath", "realpathSync", "stat",
  "statSync", "statfs", "statfsSync", "watch", "watchFile", "unwatchFile", "createReadStream"];
const writeNames = ["appendFile", "appendFileSync", "chmod", "chmodSync", "chown", "chownSync", "lchown", "lchownSync",
  "lutimes", "lutimesSync", "mkdir", "mkdirSync", "mkdtemp", "mkdtempSync", "open", "openSync", "rm", "rmSync",
  "rmdir", "rmdirSync", "truncate", "truncateSync", "unlink", "unlinkSync", "utimes", "utimesSync", "writeFile",
  "writeFileSync"];
const twoPathNames = ["copyFile", "copyFileSync", "cp", "cpSync", "link", "linkSync", "rename", "renameSync"];

for (const target of [fs, fsPromises]) {
  for (const name of readNames) wrapOnePath(target, name, false);
  for (const name of writeNames) wrapOnePath(target, name, true);
  for (const name of twoPathNames) wrapTwoPaths(target, name, true, true);
  for (const name of ["symlink", "symlinkSync"]) blockFunction(target, name, "Sandbox symlinks are disabled");
}

if (typeof fs.createWriteStream === "function") {
  const originalCreateWriteStream = fs.createWriteStream;
  fs.createWriteStream = function (...args) {
    if (args.length >= 1) {
      ensureWritable(args[0]);
      args[0] = remap(args[0]);
    }
    return originalCreateWriteStream.apply(this, args);
  };
}

const originalChdir = process.chdir.bind(process);
process.chdir = function (directory) {
  return originalChdir(remap(directory));
};

// The system's user database names the user and their home, and where no
// Landlock walls it off the runtime reads it for the code: the run's user is
// its ids and the run's own home.
const os = require("node:os");
os.userInfo = function userInfo(options) {
  const asBytes = options && options.encoding === "buffer";
  const text = (value) => (asBytes ? Buffer.from(value) : value);
  return { uid: process.getuid(), gid: process.getgid(), username: text("sandbox"), homedir: text(os.homedir()),
           shell: null };
};

globalThis.__zarvoSandboxRemapPath = remap;

syncBuiltinESMExports();
)JS";

}  // namespace

// The roots are virtual paths, because isReadOnlyPath() compares them with the virtual path of a
// call. An entry covers itself and what lies below it: "/mnt/data" matches "/mnt/data/a" but not
// "/mnt/data2". An entry such as "/work" would have no effect, as the check turns away virtual
// paths that do not begin with "/mnt".
std::string build_path_shim_cjs(const std::vector<std::string>& read_only_virtual_roots) {
  std::string script(kShimHead);
  // The body reads this constant by name, so the two must change together; for one root the line
  // is `const readOnlyVirtualRoots = ["/mnt/data"];`.
  script += "const readOnlyVirtualRoots = " + json_string_array(read_only_virtual_roots) + ";\n";
  // The body goes last because its top-level code uses the head's constants as it runs, and a
  // const cannot be read before its declaration.
  script += kShimBody;
  return script;
}

}  // namespace zarvo::sandbox
