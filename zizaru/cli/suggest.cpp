/*
 * Scores how alike two texts are and picks the closest candidate for a value. Both texts are first
 * decoded into units, so a multi-byte character weighs as much as an ASCII letter. The score then
 * rests on units paired within a window and on how many pairs stand in a different order, and the
 * picker keeps the highest score above a threshold.
 */
#include "zizaru/cli/suggest.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

constexpr double kSuggestAbove = 0.7;

std::vector<std::uint32_t> code_points_of(std::string_view text) {
  std::vector<std::uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    const std::size_t n = base::utf8_sequence_length(p, end, cp);
    // A stray byte stands for itself, kept apart from every code point.
    out.push_back(n == 0 ? 0x110000u + *p : cp);
    p += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  const auto a = code_points_of(a_text);
  const auto b = code_points_of(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Paired units may lie at most this far apart: two lengths of 6 give 3 - 1 = 2. The inner max
  // keeps a length of 1 from wrapping below zero.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A unit of b pairs only once, so a repeated letter in a cannot claim it again.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  // Matched units taken in order on both sides; each pair that differs is half a transposition.
  std::size_t out_of_order = 0;
  // Both sides hold the same number of matched units, so j finds a partner for each matched i and
  // stays in range.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double transpositions = static_cast<double>(out_of_order) / 2.0;
  // For martha and marhta, 6 matches with 2 out of order give (1 + 1 + 5/6) / 3, about 0.944.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - transpositions) / m) / 3.0;
}

std::optional<std::string_view> most_similar(std::string_view value, std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  double best_score = kSuggestAbove;
  for (const std::string_view candidate : candidates) {
    const double score = jaro_similarity(value, candidate);
    // The strict comparison leaves out a score of exactly 0.7 and keeps the earlier of two equal
    // candidates.
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace tavrel::zizaru
