#pragma once
// Small valid PDFs: one line of Helvetica text per page, or streams of one's own.
#include <cstdint>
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
    const char* filter = stream.starts_with("\x78\x9C") ? " /Filter /FlateDecode" : "";
    objects.push_back(fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", stream.size(), filter, stream));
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

// A page whose compressed content, some 1.3 MB per 256 MiB, inflates to one
// text run of `letters` letters: the reader holds the whole run at once.
inline std::string make_inflating_pdf(std::uint64_t letters) {
  const std::string head = "BT /F1 12 Tf 72 720 Td (", tail = ") Tj ET";
  std::string out = "\x78\x9C";  // zlib header: deflate, default level
  std::uint32_t bits = 0;
  int count = 0;
  // Deflate writes Huffman codes from their top bit, into bytes from their low bit.
  auto put = [&](std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) {
      bits |= ((code >> i) & 1u) << count;
      if (++count == 8) {
        out.push_back(static_cast<char>(bits));
        bits = 0;
        count = 0;
      }
    }
  };
  auto literal = [&](unsigned char c) { put(0x30 + c, 8); };  // the fixed code of bytes below 144
  put(1, 1);  // the last block
  put(1, 1);  // fixed codes: block type 01, low bit first
  put(0, 1);
  for (char c : head) literal(static_cast<unsigned char>(c));
  literal('a');
  // Each pair "258 bytes back by one" repeats the letter: code 285, distance code 0.
  const std::uint64_t pairs = (letters - 1) / 258;
  for (std::uint64_t i = 0; i < pairs; ++i) {
    put(0xC5, 8);
    put(0, 5);
  }
  for (std::uint64_t i = 1 + pairs * 258; i < letters; ++i) literal('a');
  for (char c : tail) literal(static_cast<unsigned char>(c));
  put(0, 7);  // end of block
  if (count > 0) out.push_back(static_cast<char>(bits));
  // Adler-32 of the inflated bytes; the letters' run is summed in closed form.
  constexpr std::uint64_t MOD = 65521;
  std::uint64_t s1 = 1, s2 = 0;
  auto add = [&](unsigned char c, std::uint64_t times) {
    const std::uint64_t k = times % MOD, triangle = (times % (2 * MOD)) * ((times + 1) % (2 * MOD)) / 2 % MOD;
    s2 = (s2 + k * s1 + c * triangle) % MOD;
    s1 = (s1 + k * c) % MOD;
  };
  for (char c : head) add(static_cast<unsigned char>(c), 1);
  add('a', letters);
  for (char c : tail) add(static_cast<unsigned char>(c), 1);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(((s2 << 16 | s1) >> shift) & 0xFF));
  return make_content_pdf({out});
}

}  // namespace zarvo::commands::files
