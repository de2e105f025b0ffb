#pragma once
// The vocabulary of the benchmarks' generated Markdown trees: 3,000 words of
// three syllables, word k drawn with weight 1/(k+1), so the first words are
// common and the tail is rare.
#include <random>
#include <string>
#include <vector>

namespace zarvo::bench {

inline const std::vector<std::string>& zipf_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "pa", "qu", "bo"};
    for (int k = 0; k < 3000; ++k) {
      w.push_back(std::string(syllables[k % 12]) + syllables[(k / 12) % 12] + syllables[(k / 144) % 12]);
    }
    return w;
  }();
  return words;
}

// Draws word indexes with the weights above.
inline std::discrete_distribution<int> zipf_pick() {
  std::vector<double> weights;
  for (int k = 0; k < 3000; ++k) weights.push_back(1.0 / (k + 1));
  return std::discrete_distribution<int>(weights.begin(), weights.end());
}

}  // namespace zarvo::bench
