#pragma once
// Reading a PDF's text in a child process of our own program: the reader
// library offers no limit and no cancel, and a hostile file can keep it busy
// for minutes or grow it past a gigabyte. The child runs under a memory and
// CPU limit; the caller waits with a wall-clock deadline and its
// cancellation token, and reads back a bounded text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/files/app_paths.h"
#include "commands/files/worker_process.h"

namespace zarvo::commands::files {

// The hidden first argument that makes the program a reader child instead of
// the application; read in `main` before anything else starts.
inline constexpr std::string_view PDF_READER_FLAG = "--pdf-text-reader";

inline constexpr std::chrono::milliseconds PDF_READER_DEADLINE = WORKER_DEADLINE;
// Memory the child may write to beyond what it has at its start.
inline constexpr std::uint64_t PDF_READER_MEMORY_BYTES = 1ull << 30;
// The longest text read back from the child.
inline constexpr std::uint64_t PDF_TEXT_MAX_BYTES = 64ull << 20;
// The longest PDF read, from a file or from bytes: past it a file is refused
// from its size alone (a reader spends tens of seconds
// on a few gigabytes, PDF or not).
inline constexpr std::uint64_t PDF_MAX_BYTES = 256ull << 20;
// A reader takes the signature anywhere in the file's first kilobyte.
inline constexpr std::size_t PDF_SIGNATURE_WINDOW = 1024;
inline constexpr std::string_view PDF_NOT_A_DOCUMENT = "Failed to load PDF: the file is not a readable PDF document";

inline constexpr std::string_view PDF_TOO_SLOW = "Failed to load PDF: the document took too long to extract";
inline constexpr std::string_view PDF_TOO_LARGE = "Failed to load PDF: the document is too large to extract";
inline constexpr std::string_view PDF_CANCELLED = "Failed to load PDF: the extraction was cancelled";
inline constexpr std::string_view PDF_READER_DIED = "Failed to load PDF: the reader ended unexpectedly";

using PdfReadOptions = WorkerOptions;

// The text of the PDF file at `path` (the file opened and checked here is
// the child's input) or of `bytes` (written to the child's input): each
// page's text followed by a line feed.
// A file past `PDF_MAX_BYTES`, or without the signature, is refused before
// any reader starts.
TextResult<std::string> read_pdf_text_file(const std::filesystem::path& path, const PdfReadOptions& options);
TextResult<std::string> read_pdf_text_bytes(std::string bytes, const PdfReadOptions& options);

// The child's whole life: the PDF comes on standard input. Returns the exit
// code.
int run_pdf_reader_child();

}  // namespace zarvo::commands::files
