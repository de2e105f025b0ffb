#include "sandbox/execute/audit/audit_store.h"

#include <system_error>

#include <fmt/format.h>

#include "json/pretty.h"
#include "util/file_access.h"

namespace zarvo::sandbox {

namespace {

// An audit record holds whole file texts of an execution's changes; anything
// beyond this is not a record the pipeline wrote.
constexpr std::uint64_t MAX_AUDIT_BYTES = 512ull << 20;

std::filesystem::path relative_record_path(std::string_view execution_id) {
  return std::filesystem::path("sandbox") / "audit" / (std::string(execution_id) + ".json");
}

}  // namespace

bool is_valid_sandbox_execution_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path sandbox_audit_dir(const std::filesystem::path& data_dir) {
  return data_dir / "sandbox" / "audit";
}

std::expected<std::filesystem::path, std::string> sandbox_audit_record_path(const std::filesystem::path& data_dir,
                                                                           std::string_view execution_id) {
  if (!is_valid_sandbox_execution_id(execution_id)) return std::unexpected(std::string("sandbox execution id is invalid"));
  return data_dir / relative_record_path(execution_id);
}

std::string serialize_sandbox_audit_record(const SandboxAuditRecord& record) {
  return json::pretty(json::write_text(record));
}

std::expected<SandboxAuditRecord, std::string> parse_sandbox_audit_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = json::read<SandboxAuditRecord>(*parsed);
  if (!record) return std::unexpected(record.error());
  // A free value holds anything; this one must still be a record.
  if (!record->hardening.is_object()) {
    return std::unexpected(json::invalid_type(record->hardening, "struct SandboxOsHardeningStatus"));
  }
  return record;
}

std::expected<void, std::string> write_sandbox_audit_record(const std::filesystem::path& data_dir,
                                                            const SandboxAuditRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(sandbox_audit_dir(data_dir), ec);
  if (ec) return std::unexpected("Failed to create sandbox audit directory: " + ec.message());
  if (!is_valid_sandbox_execution_id(record.execution_id)) {
    return std::unexpected(std::string("sandbox execution id is invalid"));
  }
  // Not synced: the rename alone keeps the record whole across a killed process.
  util::BeneathWrite options{.create_dirs = false, .new_mode = 0600, .sync = false};
  // A record the reader would refuse is never written: it could be neither
  // applied nor rejected.
  const std::string text = serialize_sandbox_audit_record(record);
  if (text.size() > MAX_AUDIT_BYTES) {
    return std::unexpected(fmt::format("Failed to write sandbox audit: the record's {} bytes exceed {} bytes",
                                       text.size(), MAX_AUDIT_BYTES));
  }
  auto written = util::write_file_beneath(data_dir, relative_record_path(record.execution_id), text, options);
  if (!written) return std::unexpected("Failed to write sandbox audit: " + written.error().text);
  return {};
}

std::expected<SandboxAuditRecord, std::string> read_sandbox_audit_record(const std::filesystem::path& data_dir,
                                                                         const std::string& execution_id) {
  if (!is_valid_sandbox_execution_id(execution_id)) return std::unexpected(std::string("sandbox execution id is invalid"));
  auto text = util::read_regular_file_beneath(data_dir, relative_record_path(execution_id), MAX_AUDIT_BYTES);
  if (!text) return std::unexpected(fmt::format("Failed to read sandbox audit `{}`: {}", execution_id, text.error().text));
  auto record = parse_sandbox_audit_record(*text);
  if (!record) return std::unexpected(fmt::format("Failed to parse sandbox audit `{}`: {}", execution_id, record.error()));
  return record;
}

}  // namespace zarvo::sandbox
