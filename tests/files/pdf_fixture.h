#pragma once
// A small valid PDF with one line of Helvetica text per page.
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarvo::commands::files {

inline std::string make_text_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t n = pages.size();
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
    std::string stream = fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", pages[i]);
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

}  // namespace zarvo::commands::files
