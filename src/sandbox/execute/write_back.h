#pragma once
// Write-back requests: each file that sandboxed code created, changed or
// deleted in a mount it could write becomes one request to carry that change
// into the linked folder, applied only through the linked folders' guarded
// writes with the hash that staging recorded as the expected hash.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/execute/staging.h"
#include "sandbox/sandbox_records.h"

namespace zarvo::sandbox {

bool is_protected_write_back_path(std::string_view relative_path);
std::string short_content_hash(std::string_view bytes);

// `original` is the file as it was at staging (absent for a create);
// `original_hash` overrides the hash of `original`, for a file whose staged
// hash is known but whose bytes are no longer at hand.
PersistedSandboxWriteBackRequest build_write_back_request(const std::string& folder_id, const std::string& mount_name,
                                                          const std::string& relative_path,
                                                          SandboxWriteBackOperation operation,
                                                          const std::optional<std::string>& original,
                                                          const std::optional<std::string>& staged,
                                                          const std::optional<std::string>& original_hash = std::nullopt);

// What one run may propose in all, measured as its requests' JSON: the audit
// record holds every text and diff in full, and it must stay small enough to
// be read back, applied and rejected.
inline constexpr std::uint64_t MAX_WRITE_BACK_PROPOSAL_BYTES = 64ull << 20;

// Compares each read-write mount's copy with the hashes recorded when it was
// staged. Unchanged files are only hashed; a changed file is read whole, up
// to `max_file_bytes`. The linked folder is read only for the old text of a
// changed file, and only when it still matches the staged hash. A changed
// file over `max_file_bytes`, or one whose request would take the run past
// `proposal_budget_bytes`, becomes a "skipped" request without its texts,
// its reason saying why.
std::expected<std::vector<PersistedSandboxWriteBackRequest>, std::string> detect_mount_changes(
    const std::vector<StagedMount>& mounts, std::uint64_t max_file_bytes,
    std::uint64_t proposal_budget_bytes = MAX_WRITE_BACK_PROPOSAL_BYTES);

}  // namespace zarvo::sandbox
