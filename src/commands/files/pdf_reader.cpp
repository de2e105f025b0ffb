#include "commands/files/pdf_reader.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "framework/cancellation.h"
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
    std::string cause = last_reader_error.empty() ? "the file is not a readable PDF document" : last_reader_error;
    return std::unexpected("Failed to load PDF: " + cause);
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
    if (data.size() + static_cast<std::size_t>(got) > AGENT_PDF_MAX_BYTES) return std::nullopt;
    data.insert(data.end(), buffer, buffer + got);
  }
}

// The address space in use now; the limit is set above it, because a
// sanitizer build has reserved terabytes before `main`.
std::uint64_t address_space_in_use() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void limit_child() {
  rlimit memory{};
  memory.rlim_cur = memory.rlim_max = address_space_in_use() + PDF_READER_MEMORY_BYTES;
  ::setrlimit(RLIMIT_AS, &memory);
  // The deadline's own backstop, should the parent be gone.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(PDF_READER_DEADLINE).count();
  rlimit cpu{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds + 1)};
  ::setrlimit(RLIMIT_CPU, &cpu);
}

// Fires the eventfd the child's wait polls; the token's callback only writes.
// A cancel runs its callbacks outside the token's lock, so one may still run
// after `remove_callback`: the callback shares the descriptor, which closes
// with its last holder and is never a number reused by another open.
class CancelWake {
 public:
  explicit CancelWake(const framework::CancellationToken* token)
      : fd_(open_wake(token)), hook_(fd_ ? token : nullptr, [shared = fd_] {
          std::uint64_t one = 1;
          // A full counter is already readable: nothing is lost.
          [[maybe_unused]] auto put = ::write(*shared, &one, sizeof one);
        }) {}
  int fd() const { return fd_ ? *fd_ : -1; }

 private:
  static std::shared_ptr<int> open_wake(const framework::CancellationToken* token) {
    if (!token) return nullptr;
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::shared_ptr<int>(new int(fd), [](int* owned) {
      ::close(*owned);
      delete owned;
    });
  }
  std::shared_ptr<int> fd_;
  framework::ScopedCancelCallback hook_;
};

bool says_out_of_memory(std::string_view err) {
  std::string lower(err.substr(err.size() > 4096 ? err.size() - 4096 : 0));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("out of memory") != std::string::npos;
}

TextResult<std::string> run_reader(std::vector<std::string> args, std::optional<std::string> input,
                                   const PdfReadOptions& options) {
  if (options.cancel && options.cancel->is_cancelled()) return std::unexpected(std::string(PDF_CANCELLED));
  std::error_code ec;
  fs::path program = options.program.empty() ? fs::read_symlink("/proc/self/exe", ec) : options.program;
  if (ec) return std::unexpected("Failed to load PDF: cannot find the program: " + ec.message());
  CancelWake wake(options.cancel);
  util::ChildOptions child;
  child.argv = {program.string(), std::string(PDF_READER_FLAG)};
  child.argv.insert(child.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  child.input = std::move(input);
  child.timeout = options.deadline;
  // The mark, the bound's worth of text, and one byte that shows it was passed.
  child.max_output = PDF_TEXT_MAX_BYTES + 2;
  child.cancel_fd = wake.fd();
  auto ran = util::run_child(child);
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

}  // namespace

TextResult<std::string> read_pdf_text_file(const fs::path& path, const PdfReadOptions& options) {
  return run_reader({path.string()}, std::nullopt, options);
}

TextResult<std::string> read_pdf_text_bytes(std::string bytes, const PdfReadOptions& options) {
  return run_reader({}, std::move(bytes), options);
}

int run_pdf_reader_child(int argc, char** argv) {
  limit_child();
  poppler::set_debug_error_function(remember_reader_error, nullptr);
  TextResult<std::string> text = std::unexpected(std::string(PDF_TOO_LARGE));
  try {
    if (argc == 1) {
      text = pdf_document_text(std::unique_ptr<poppler::document>(poppler::document::load_from_file(argv[0])));
    } else if (auto data = read_standard_input()) {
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
