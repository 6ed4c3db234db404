#pragma once
// The closed value sets of the command line (install targets, host kinds, profile modes) as lists
// of their members' texts in table order, and the refusal of a text that is no member.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::zizaru {

struct ValueChoice {
  std::string_view text;
  std::string_view help;  // empty where the set's members carry no help
};

// Members in the order of their enumerations, so a member's index is its enumerator's value.
std::span<const ValueChoice> install_host_choices();
std::span<const ValueChoice> host_kind_choices();
std::span<const ValueChoice> profile_mode_choices();

// The member whose text equals `value` whole and byte for byte (no case folding, no prefixes).
std::optional<std::size_t> choice_index(std::string_view value, std::span<const ValueChoice> choices);

// The refusal of `value` for the option shown as `option` ("--host <HOST>"): names the value (lossily
// when it is not UTF-8), lists every member in order and suggests the most similar one.
std::string refuse_choice(std::string_view value, std::string_view option, std::span<const ValueChoice> choices);

// "[possible values: a, b]".
std::string possible_values_line(std::span<const ValueChoice> choices);
// "Possible values:" and one "- text: help" line per member; empty when the members carry no help.
std::string possible_values_list(std::span<const ValueChoice> choices);

}  // namespace tavrel::zizaru
