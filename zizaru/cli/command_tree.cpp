/*
 * Builds the tree of commands, each with its parsing rule in CLI11 and its help text in the
 * HelpFormatter. The CommandTree constructor sets up the root, wraps it in a CommandBuilder and
 * passes that to the two functions that add the commands. The builder methods bind options to
 * fields of the caller's Cli, which are filled when the root parses, so that Cli must outlive the
 * parse. The `help` commands come last, because adding them walks the finished tree.
 */
#include "zizaru/cli/command_tree.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"

namespace tavrel::zizaru {
namespace {

constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Each command with subcommands ends its list with `help [COMMAND]...`; the parser reads the words
// into `words`, and the caller reads them back from the option's results.
void add_help_commands(CLI::App& app, HelpFormatter& formatter, std::deque<std::vector<std::string>>& words) {
  // Passing a filter makes CLI11 return the declared subcommands; without one it returns those
  // seen by the last parse. The result is a copy, so adding `help` below doesn't disturb the loop.
  const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
  if (subs.empty()) return;
  for (CLI::App* sub : subs) add_help_commands(*sub, formatter, words);
  CLI::App* help = app.add_subcommand("help", kHelpCommandAbout);
  formatter.describe(help, AboutText{kHelpCommandAbout, {}});
  CLI::Option* topics = help->add_option("command", words.emplace_back(), "Print help for the subcommand(s)");
  formatter.describe(topics, OptionHelp{"Print help for the subcommand(s)", {}, "COMMAND", {}, {}, {}});
}

}  // namespace

// CLI11 takes an empty string from a validator as acceptance and any other text as the error to
// show.
const CLI::Validator& utf8_text_validator() {
  static const CLI::Validator validator(
      [](const std::string& value) { return base::is_valid_utf8(value) ? std::string() : "invalid UTF-8 was detected"; },
      "", "utf8_text");
  return validator;
}

CommandBuilder CommandBuilder::command(const std::string& name, AboutText about) {
  CLI::App* sub = app_.add_subcommand(name, about.short_text);
  help_.describe(sub, std::move(about));
  return CommandBuilder(*sub, help_);
}

CommandBuilder CommandBuilder::group(const std::string& name, AboutText about) {
  CommandBuilder sub = command(name, std::move(about));
  // Exactly one subcommand must follow; `help` counts as one, since it is added as an ordinary
  // subcommand.
  sub.app().require_subcommand(1);
  return sub;
}

CLI::Option* CommandBuilder::flag(const std::string& name, bool& field, std::string help, std::string long_help) {
  // The callback runs only when the flag is given, so the field keeps its initial value otherwise.
  // The captured reference must stay valid until the parse ends.
  CLI::Option* option = app_.add_flag_callback(name, [&field] { field = true; });
  return describe(option, {}, std::move(help), std::move(long_help));
}

CLI::Option* CommandBuilder::choice(const std::string& name, const std::string& value_name,
                                    std::span<const ValueChoice> choices, std::function<void(std::size_t)> assign,
                                    std::string help, std::string default_text) {
  // The option as an error names it: `--level` with the value name LEVEL becomes `--level
  // <LEVEL>`.
  const std::string shown = name + " <" + value_name + ">";
  // Both lambdas copy the span, not the choices it views, so that array must outlive the parse.
  CLI::Option* option = app_.add_option_function<std::string>(
      name, [choices, assign = std::move(assign)](const std::string& value) {
        if (const auto index = choice_index(value, choices)) assign(*index);
      });
  // CLI11 runs checks before the option's callback, so a value outside the set ends the parse and
  // `assign` is not called.
  option->check(CLI::Validator(
      [choices, shown](const std::string& value) {
        return choice_index(value, choices) ? std::string() : refuse_choice(value, shown, choices);
      },
      "", "choice"));
  describe(option, value_name, std::move(help), {});
  show_default(option, std::move(default_text));
  // Amends the entry that describe() stored above; the result of help_of is dereferenced untested,
  // so an option must be described before its entry is changed.
  OptionHelp entry = *help_.help_of(option);
  entry.values_short = possible_values_line(choices);
  entry.values_long = possible_values_list(choices);
  help_.describe(option, std::move(entry));
  return option;
}

void CommandBuilder::show_default(CLI::Option* option, std::string text) {
  OptionHelp entry = *help_.help_of(option);
  entry.default_text = std::move(text);
  help_.describe(option, std::move(entry));
}

CLI::Option* CommandBuilder::describe(CLI::Option* option, const std::string& value_name, std::string help,
                                      std::string long_help) {
  // CLI11 gets a copy of the text here, before the next line moves it into the formatter's entry.
  option->description(help);
  help_.describe(option, OptionHelp{std::move(help), std::move(long_help), value_name, {}, {}, {}});
  return option;
}

CommandTree::CommandTree(const std::string& program_name, Cli& cli)
    : help_(std::make_shared<HelpFormatter>()), root_("Tavrel Agent daemon", program_name) {
  root_.formatter(help_);
  // Every command inherits these two when it is added: `-h` the short page, `--help` the long one.
  root_.set_help_flag("-h", "Print help (see more with '--help')");
  root_.set_help_all_flag("--help", "Print help (see a summary with '-h')");
  root_.set_version_flag("-V,--version", std::string(base::kProgramName) + " " + base::kVersion, "Print version");
  root_.require_subcommand(1);
  help_->describe(&root_, AboutText{"Tavrel Agent daemon", {}});

  CommandBuilder root(root_, *help_);
  add_program_commands(root, cli);
  add_operator_commands(root, cli);
  // Must follow both calls above: a command added later would get no `help` of its own.
  add_help_commands(root_, *help_, help_words_);
}

}  // namespace tavrel::zizaru
