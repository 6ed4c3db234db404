/*
 * Lays out the command line's help pages on top of CLI11's formatter. page() sets the wanted
 * length and calls make_help, which calls back into the make_ overrides; these look up the texts
 * registered for each command or option and fall back to CLI11's own where the code provides for
 * it. The helpers wrap text by visible width, and page() finally cleans up the blanks and line
 * ends of the whole result.
 */
#include "zizaru/cli/help_format.hpp"

#include <sstream>
#include <vector>

namespace tavrel::zizaru {
namespace {

constexpr std::size_t kHelpPageWidth = 100;
// Descriptions start at this column, which leaves 100 - 36 = 64 columns for their text.
constexpr std::size_t kHelpOptionColumn = 36;

// Code points, not bytes: the texts hold em dashes and arrows.
std::size_t display_width(const std::string& word) {
  std::size_t n = 0;
  for (const char c : word) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte em dash
    // counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison includes the end of the text, so an empty text yields one empty paragraph
  // rather than none.
  while (start <= text.size()) {
    const std::size_t end = text.find("\n\n", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Single line breaks count as blanks and are reflowed. At width 10, "alpha beta gamma" keeps
// "alpha beta" together (5 + 1 + 4 = 10) and moves "gamma" to the next line.
std::string wrap_paragraph(const std::string& paragraph, std::size_t width) {
  std::istringstream words(paragraph);
  std::string out;
  std::string word;
  std::size_t line = 0;
  while (words >> word) {
    const std::size_t w = display_width(word);
    // The test for line > 0 keeps a word wider than the page from producing an empty line before
    // it; such a word stands unbroken on its own line.
    if (line > 0 && line + 1 + w > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += w;
  }
  return out;
}

std::string first_paragraph(const std::string& text) { return text.substr(0, text.find("\n\n")); }

// Continuation lines of a description are indented to its column, empty ones included.
std::string without_trailing_blanks(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t last = end;
    while (last > start && text[last - 1] == ' ') --last;
    out.append(text, start, last - start);
    // A newline is added only where the text had one, so a last line without a line break stays
    // without.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string wrap_text(const std::string& text, std::size_t width) {
  std::string out;
  for (const auto& paragraph : paragraphs_of(text)) {
    // Testing the output rather than the position drops empty paragraphs at the start.
    if (!out.empty()) out += "\n\n";
    out += wrap_paragraph(paragraph, width);
  }
  return out;
}

HelpFormatter::HelpFormatter() {
  column_width(kHelpOptionColumn);
  label("Positionals", "Arguments");
  label("SUBCOMMAND", "<COMMAND>");
  label("Subcommands", "Commands");
}

// Options are found by their address, so the entry must be registered with the very object that
// CLI11 passes to the formatter.
const OptionHelp* HelpFormatter::help_of(const CLI::Option* option) const {
  const auto found = options_.find(option);
  return found == options_.end() ? nullptr : &found->second;
}

std::string HelpFormatter::page(const CLI::App& app, const std::string& path, HelpLength length) {
  // The overrides have no parameter for the length, so it travels through this member for the
  // duration of make_help and is then set back to short. Calls on one formatter must therefore not
  // overlap.
  length_ = length;
  std::string text = without_trailing_blanks(make_help(&app, path, CLI::AppFormatMode::Normal));
  length_ = HelpLength::kShort;
  while (text.ends_with("\n\n")) text.pop_back();
  return text;
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const auto found = abouts_.find(app);
  if (found == abouts_.end()) return {};
  const AboutText& about = found->second;
  const std::string& text =
      length_ == HelpLength::kLong && !about.long_text.empty() ? about.long_text : about.short_text;
  return wrap_text(text, kHelpPageWidth) + "\n\n";
}

// A parent's list of commands shows the first paragraph of each short about.
std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  const auto found = abouts_.find(sub);
  // A command without a registered text shows the description it was given in CLI11.
  const std::string about = found == abouts_.end() ? sub->get_description() : found->second.short_text;
  std::ostringstream out;
  CLI::detail::format_help(out, sub->get_name(), wrap_text(first_paragraph(about), kHelpPageWidth - kHelpOptionColumn),
                           kHelpOptionColumn);
  return out.str();
}

std::string HelpFormatter::make_option_name(const CLI::Option* opt, bool is_positional) const {
  if (!is_positional) return opt->get_name(false, true);
  const OptionHelp* help = help_of(opt);
  return "<" + (help != nullptr ? help->value_name : opt->get_name()) + ">";
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  const OptionHelp* help = help_of(opt);
  // A positional already shows its value name in angle brackets as its own name, so nothing is
  // added here.
  if (opt->get_positional() || help == nullptr || help->value_name.empty()) return {};
  return " " + help->value_name;
}

std::string HelpFormatter::make_option_desc(const CLI::Option* opt) const {
  const OptionHelp* help = help_of(opt);
  if (help == nullptr) return opt->get_description();
  const bool long_form = length_ == HelpLength::kLong;
  std::string text = long_form && !help->long_text.empty() ? help->long_text : help->short_text;
  if (!help->default_text.empty()) text += " [default: " + help->default_text + "]";
  const std::string& values = long_form && !help->values_long.empty() ? help->values_long : help->values_short;
  // A long values list is set off by a blank line, a short one follows on the same line.
  if (!values.empty()) text += (long_form && !help->values_long.empty() ? "\n\n" : " ") + values;
  const std::size_t width = kHelpPageWidth - kHelpOptionColumn;
  // A values list keeps its own lines; everything before it is wrapped.
  const std::size_t list = long_form && !help->values_long.empty() ? text.rfind("\n\n") : std::string::npos;
  if (list == std::string::npos) return wrap_text(text, width);
  return wrap_text(text.substr(0, list), width) + "\n\n" + text.substr(list + 2);
}

std::string HelpFormatter::make_option_usage(const CLI::Option* opt) const {
  const std::string name = make_option_name(opt, true);
  const std::string repeated = opt->get_expected_max() > 1 ? "..." : "";
  // A required FILE appears as <FILE>, an optional one as [<FILE>], and one that takes several
  // values as [<FILE>]... in the usage line.
  return (opt->get_required() ? name : "[" + name + "]") + repeated;
}

}  // namespace tavrel::zizaru
