/*
 * Builds the tables of texts that command-line options accept and words the messages about them.
 * Each table is filled from its enumeration on first use and handed out as a span over static
 * storage, so the span stays valid after the call. The refusal message joins the one-line list of
 * values with a suggestion from the similarity search.
 */
#include "zizaru/cli/value_sets.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "zizaru/cli/suggest.hpp"
#include "zizaru/config/profile_mode.hpp"
#include "zizaru/config/profiles_registry.hpp"
#include "zizaru/installers/install_host.hpp"

namespace tavrel::zizaru {
namespace {

// Enumerator values must run from 0 to N - 1, since each index is cast straight to Enum; a new
// enumerator needs a larger N at the call. The entries hold views, so text and help must return
// views that outlive the table.
template <class Enum, std::size_t N, class TextFn, class HelpFn>
std::array<ValueChoice, N> choices_of(TextFn text, HelpFn help) {
  std::array<ValueChoice, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {text(static_cast<Enum>(i)), help(static_cast<Enum>(i))};
  return out;
}

std::string_view no_help(auto) { return {}; }

}  // namespace

std::span<const ValueChoice> install_host_choices() {
  using installers::InstallHost;
  static const auto choices =
      choices_of<InstallHost, 6>(installers::install_host_text, installers::install_host_help);
  return choices;
}

std::span<const ValueChoice> host_kind_choices() {
  static const auto choices = choices_of<HostKind, 6>(host_kind_text, no_help<HostKind>);
  return choices;
}

std::span<const ValueChoice> profile_mode_choices() {
  static const auto choices = choices_of<ProfileMode, 2>(profile_mode_text, no_help<ProfileMode>);
  return choices;
}

std::optional<std::size_t> choice_index(std::string_view value, std::span<const ValueChoice> choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].text == value) return i;
  }
  return std::nullopt;
}

std::string refuse_choice(std::string_view value, std::string_view option, std::span<const ValueChoice> choices) {
  // The suggestion is sought with this converted text too, so the similarity is judged on what the
  // message shows.
  const std::string shown = base::to_utf8_lossy(value);
  std::string text = "invalid value '" + shown + "' for '" + std::string(option) + "'\n  " +
                     possible_values_line(choices);
  std::vector<std::string_view> texts;
  for (const auto& choice : choices) texts.push_back(choice.text);
  if (const auto similar = most_similar(shown, texts)) {
    text += "\n\n  tip: a similar value exists: '" + std::string(*similar) + "'";
  }
  return text;
}

std::string possible_values_line(std::span<const ValueChoice> choices) {
  std::string text = "[possible values: ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) text += ", ";
    text += choices[i].text;
  }
  return text + "]";
}

std::string possible_values_list(std::span<const ValueChoice> choices) {
  if (std::all_of(choices.begin(), choices.end(), [](const ValueChoice& c) { return c.help.empty(); })) return {};
  std::size_t widest = 0;
  for (const auto& choice : choices) widest = std::max(widest, choice.text.size());
  std::string text = "Possible values:";
  for (const auto& choice : choices) {
    // Pads by byte length so that the help texts start in one column: with a widest text of 6, a
    // text of 4 gets 3 spaces.
    text += "\n- " + std::string(choice.text) + ":" + std::string(widest - choice.text.size() + 1, ' ') +
            std::string(choice.help);
  }
  return text;
}

}  // namespace tavrel::zizaru
