#pragma once
// Mixed text for token counting: English, code, CJK, emoji, other scripts with
// combining marks, numbers, contractions in odd cases, long white-space runs
// and special-token markers, deterministic for a seed. Shared by the
// comparison test and the benchmark.
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::testing {

inline const std::vector<std::string>& corpus_fragments() {
  static const std::vector<std::string> fragments = {
      "The quick brown fox jumps over the lazy dog. ",
      "It's what they'd've wanted, isn't it? I'M SURE WE'LL SEE. ",
      "DON'T panic; it'S fine, they'Re here and you'VE won. ",
      "Prices rose 12.5% to $1,234,567.89 in Q3 2024 (vs. 987654321 last year).\n",
      "int main(int argc, char** argv) {\n  for (int i = 0; i < argc; ++i) printf(\"%s\\n\", argv[i]);\n  return 0;\n}\n",
      "def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n\n\n",
      "const x = await fetch(`/api/v1/items?id=${id}&limit=50`).then((r) => r.json());\r\n",
      "if (a && b || !c) { x->y[0] <<= 2; } // comment /* nested */ \t\t\n",
      "    indented line\n\tTabbed\tcolumns\there\n",
      "汉字和日本語のテキスト、한국어 문장도 섞여 있습니다。",
      "東京都渋谷区神宮前一丁目２３番地ＡＢＣビル。",
      "Emoji: 👍🏽 👨‍👩‍👧‍👦 🏳️‍🌈 😀😃😄 🇫🇷🇯🇵 ✨🚀 ",
      "Ελληνικά κείμενα και Кириллица с пробелами. ",
      "العربية نص مع تشكيل: مَرْحَبًا بِكُمْ. ",
      "हिन्दी में लिखा गया वाक्य। ",
      "Café naïve coöperate résumé — façade, smörgåsbord, Ærø. ",
      "e\u0301 a\u0308 combining marks \u20DD and  ZWJ\u200Dhere\u200B. ",
      "ſtraße 'ſ 'S 'K \u212Aelvin ǅungla ǈeto ﬁne ﬀ. ",
      "Spaces:                                                   end\n",
      "\n\n\n\n\n\n\n\n",
      "\r\n\r\n  \r\n\t \t \n",
      // U+180E was white space in old Unicode versions and still is for
      // PCRE2's white-space class; for the published patterns it is not.
      "a \u180E\u180E b\u180E c \u180E",
      "\u3000\u3000ideographic\u00A0no-break\u2028line\u2029para\u0085nel\u000Bvt\u000Cff ",
      "<|endoftext|>",
      "<|endofprompt|>",
      "<|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>",
      "<|endoftext",
      "<|not_special|> <| |> ",
      "0123456789012345678901234567890 ١٢٣٤ ⅫⅣ ²³ ",
      "!!!???...,,,;;;:::---___===+++***&&&%%%$$$###@@@ ",
      "https://example.com/path/to/resource?query=value&other=123#fragment ",
      "{\"key\": [1, 2, {\"nested\": null}], \"flag\": true}\n",
      "SELECT id, name FROM users WHERE created_at > '2024-01-01' ORDER BY id DESC;\n",
  };
  return fragments;
}

// A small deterministic generator (SplitMix64).
struct CorpusRandom {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Random characters from mixed ranges (skipping surrogates), to reach pieces
// that no fragment above holds.
inline void append_random_chars(std::string& out, CorpusRandom& rng, std::size_t count) {
  static constexpr std::uint32_t RANGES[][2] = {{0x20, 0x7E},     {0x09, 0x0D},     {0xA0, 0x24F},   {0x300, 0x36F},
                                                {0x370, 0x52F},   {0x600, 0x6FF},   {0x900, 0x97F},  {0x2000, 0x206F},
                                                {0x3000, 0x30FF}, {0x4E00, 0x4FFF}, {0xAC00, 0xACFF}, {0x1F300, 0x1F64F}};
  for (std::size_t i = 0; i < count; ++i) {
    const auto& range = RANGES[rng.next() % std::size(RANGES)];
    append_utf8(out, range[0] + static_cast<std::uint32_t>(rng.next() % (range[1] - range[0] + 1)));
  }
}

// About `bytes` bytes of mixed text.
inline std::string mixed_text(std::size_t bytes, std::uint64_t seed) {
  CorpusRandom rng{seed};
  const auto& fragments = corpus_fragments();
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    std::uint64_t pick = rng.next() % 1000;
    if (pick < 850) {
      out += fragments[rng.next() % fragments.size()];
    } else if (pick < 950) {
      append_random_chars(out, rng, 1 + rng.next() % 40);
    } else if (pick < 995) {
      out.append(1 + rng.next() % 100, " \t\n"[rng.next() % 3]);
    } else {
      // A long run whose pieces take the long merge path.
      out.append(100 + rng.next() % 2000, ' ');
      out += "x";
    }
  }
  return out;
}

// Separate texts for the comparison: each fragment alone, long runs, and
// random mixes of several sizes.
inline std::vector<std::string> comparison_corpus() {
  std::vector<std::string> texts = corpus_fragments();
  texts.push_back("");
  texts.push_back(std::string(10000, ' '));
  texts.push_back(std::string(5000, ' ') + "word");
  texts.push_back(std::string(3000, '\n') + "x");
  texts.push_back(std::string(2000, '!'));
  texts.push_back(std::string(1000, 'a'));
  texts.push_back(std::string(700, '7'));
  std::string mixed_run;
  for (int i = 0; i < 300; ++i) mixed_run += " \t\r\n\u3000";
  texts.push_back(mixed_run + "end");
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    CorpusRandom rng{seed * 7919};
    std::string t;
    append_random_chars(t, rng, 1 + rng.next() % 200);
    texts.push_back(std::move(t));
  }
  for (std::uint64_t seed = 1; seed <= 40; ++seed) texts.push_back(mixed_text(200 * seed, seed));
  return texts;
}

}  // namespace zarvo::testing
