#pragma once
// Small valid PDFs: one line of Helvetica text per page, or streams of one's own.
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarvo::commands::files {

// Each entry is a page's content stream (text objects, Helvetica as /F1).
inline std::string make_content_pdf(const std::vector<std::string>& contents) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t n = contents.size();
  // 1 catalog, 2 pages, 3 font, then a page and its content stream per page.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        5 + 2 * i));
    const std::string& stream = contents[i];
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

inline std::string make_text_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> contents;
  for (const auto& page : pages) contents.push_back(fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", page));
  return make_content_pdf(contents);
}

// One page of `runs` one-letter runs, each a little right of the last: the
// reader's layout pass takes seconds to order them.
inline std::string make_slow_pdf(std::size_t runs) {
  std::string content = "BT /F1 1 Tf 72 720 Td";
  for (std::size_t i = 0; i < runs; ++i) content += " (a) Tj 0.01 0 Td";
  return make_content_pdf({content + " ET"});
}

}  // namespace zarvo::commands::files
