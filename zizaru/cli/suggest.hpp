#pragma once
// "Did you mean" for a value outside a closed set: the Jaro similarity of two texts and the most
// similar candidate. Pure functions.

#include <optional>
#include <span>
#include <string_view>

namespace tavrel::zizaru {

// Jaro similarity of `a` and `b`, compared code point by code point (a byte that starts no
// well-formed UTF-8 sequence counts as one unit): 1 for equal texts (two empty ones included), 0
// when nothing matches.
double jaro_similarity(std::string_view a, std::string_view b);

// The candidate most similar to `value` when that similarity is above 0.7; the first of equals.
std::optional<std::string_view> most_similar(std::string_view value, std::span<const std::string_view> candidates);

}  // namespace tavrel::zizaru
