#include "commands/files/pdf_reader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "util/child_process.h"
#include "util/file_access.h"

namespace zarvo::commands::files {

namespace fs = std::filesystem;

namespace {

// The child's first byte says which the rest is.
constexpr char TEXT_MARK = 'T';
constexpr char ERROR_MARK = 'E';

// poppler reports through a process-wide callback; its last line becomes the
// cause of a failed load. Only the single-threaded child sets it.
std::string last_reader_error;
void remember_reader_error(const std::string& message, void*) { last_reader_error = message; }

TextResult<std::string> pdf_document_text(std::unique_ptr<poppler::document> doc) {
  if (!doc) {
    if (last_reader_error.empty()) return std::unexpected(std::string(PDF_NOT_A_DOCUMENT));
    return std::unexpected("Failed to load PDF: " + last_reader_error);
  }
  if (doc->is_locked()) return std::unexpected(std::string("Failed to load PDF: the document is encrypted"));
  std::string out;
  bool any = false;
  int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // The reader ends each page with line ends and a form feed of its own;
    // the page's text is what stands before them.
    std::string_view page_text(utf8.data(), utf8.size());
    while (!page_text.empty() && (page_text.back() == '\f' || page_text.back() == '\n')) page_text.remove_suffix(1);
    out.append(page_text);
    out.push_back('\n');
    // Past the bound the parent refuses the text anyway: stop paying for it.
    if (out.size() > PDF_TEXT_MAX_BYTES) return std::unexpected(std::string(PDF_TOO_LARGE));
    any = true;
  }
  if (!any) return std::unexpected(std::string("No text content found in PDF"));
  return out;
}

// The PDF on standard input, refused past the input bound.
std::optional<poppler::byte_array> read_standard_input() {
  poppler::byte_array data;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return data;
    if (got < 0) {
      if (errno == EINTR) continue;
      return data;
    }
    if (data.size() + static_cast<std::size_t>(got) > PDF_MAX_BYTES) return std::nullopt;
    data.insert(data.end(), buffer, buffer + got);
  }
}

void limit_child() {
  limit_worker_memory(PDF_READER_MEMORY_BYTES);
  // The deadline's own backstop, should the parent be gone.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(PDF_READER_DEADLINE).count();
  rlimit cpu{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds + 1)};
  ::setrlimit(RLIMIT_CPU, &cpu);
}

TextResult<std::string> run_reader(WorkerInput input, const PdfReadOptions& options) {
  // The mark, the bound's worth of text, and one byte that shows it was passed.
  auto ran = run_worker_process(PDF_READER_FLAG, {}, std::move(input), PDF_TEXT_MAX_BYTES + 2, options);
  if (!ran) return std::unexpected("Failed to load PDF: cannot start the reader: " + ran.error());
  if (ran->cancelled) return std::unexpected(std::string(PDF_CANCELLED));
  if (ran->timed_out || ran->signal == SIGXCPU) return std::unexpected(std::string(PDF_TOO_SLOW));
  if (ran->out.size() > PDF_TEXT_MAX_BYTES + 1) return std::unexpected(std::string(PDF_TOO_LARGE));
  if (ran->exit_code != 0 || ran->out.empty() || (ran->out[0] != TEXT_MARK && ran->out[0] != ERROR_MARK)) {
    if (says_out_of_memory(ran->err)) return std::unexpected(std::string(PDF_TOO_LARGE));
    return std::unexpected(std::string(PDF_READER_DIED));
  }
  std::string body = ran->out.substr(1);
  if (ran->out[0] == ERROR_MARK) return std::unexpected(std::move(body));
  return body;
}

bool has_pdf_signature(std::string_view head) {
  return head.substr(0, PDF_SIGNATURE_WINDOW).find("%PDF-") != std::string_view::npos;
}

}  // namespace

TextResult<std::string> read_pdf_text_file(const fs::path& path, const PdfReadOptions& options) {
  auto file = util::open_regular_file(path);
  if (!file) return std::unexpected("Failed to load PDF: " + file.error().text);
  const auto size = static_cast<std::uint64_t>(file->info.st_size);
  if (size > PDF_MAX_BYTES) return std::unexpected("Failed to load PDF: " + file_too_large_text(size, PDF_MAX_BYTES));
  auto head = util::read_chunk(file->fd.get(), PDF_SIGNATURE_WINDOW);
  if (!head) return std::unexpected("Failed to load PDF: " + head.error().text);
  if (!has_pdf_signature(*head)) return std::unexpected(std::string(PDF_NOT_A_DOCUMENT));
  // The reader gets the descriptor that was checked, not the path: a file
  // put in the path's place since would be read unchecked. It reads from
  // where the descriptor stands, so from the start again.
  if (::lseek(file->fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected("Failed to load PDF: " + std::string(std::strerror(errno)));
  return run_reader(file->fd.get(), options);
}

TextResult<std::string> read_pdf_text_bytes(std::string bytes, const PdfReadOptions& options) {
  if (bytes.size() > PDF_MAX_BYTES)
    return std::unexpected("Failed to load PDF: " + file_too_large_text(bytes.size(), PDF_MAX_BYTES));
  if (!has_pdf_signature(bytes)) return std::unexpected(std::string(PDF_NOT_A_DOCUMENT));
  return run_reader(std::move(bytes), options);
}

int run_pdf_reader_child() {
  limit_child();
  poppler::set_debug_error_function(remember_reader_error, nullptr);
  TextResult<std::string> text = std::unexpected(std::string(PDF_TOO_LARGE));
  try {
    if (auto data = read_standard_input()) {
      // The document takes the buffer over instead of copying it.
      text = pdf_document_text(std::unique_ptr<poppler::document>(poppler::document::load_from_data(&*data)));
    }
  } catch (const std::bad_alloc&) {
    text = std::unexpected(std::string(PDF_TOO_LARGE));
  }
  const char mark = text ? TEXT_MARK : ERROR_MARK;
  const std::string_view pieces[] = {std::string_view(&mark, 1), text ? *text : text.error()};
  (void)util::write_all(STDOUT_FILENO, pieces);
  return 0;
}

}  // namespace zarvo::commands::files
