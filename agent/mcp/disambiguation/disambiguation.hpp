#pragma once
// The clarifying questions of the intent router: messages that name Tavrel together with an
// ambiguous action ("delete tavrel memory", "reset tavrel", "where are my tavrel files") could mean
// something the host controls or something Tavrel does, so the router asks before any tool runs.
// Constant tables; safe from any thread.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::agent::mcp {

struct DisambiguationRule {
  // Every group needs at least one of its terms in the message.
  std::span<const std::span<const std::string_view>> term_groups;
  std::string_view category;
  std::string_view clarification_prompt;
  // Options (a), (b), (c): the tool to call, none to decline without calling any tool.
  std::array<std::optional<std::string_view>, 3> option_tools;
  // Each option's arguments as compact JSON, none for the tool's defaults.
  std::array<std::optional<std::string_view>, 3> option_args;
};

// The three rules, in the order they are tried.
std::span<const DisambiguationRule> disambiguation_rules();

// Whether `term` occurs in `lowered`. A term of ASCII characters only must stand as a whole word:
// each side is the text's start or end or a byte that is no ASCII letter or digit (so "_", spaces,
// punctuation and Chinese characters all bound it). Any other term is found by containment.
bool contains_term(std::string_view lowered, std::string_view term);

// The first rule, in table order, whose every group has a term in the lower-cased message.
const DisambiguationRule* match_disambiguation(std::string_view lowered);

}  // namespace tavrel::agent::mcp
