#pragma once
// The tree of every command of tavrel-zizaru as CLI11 apps bound to the fields of one Cli record,
// with the help texts of each command and option. One tree per parse, on the parsing thread.

#include <CLI/CLI.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zizaru/cli/cli.hpp"
#include "zizaru/cli/help_format.hpp"
#include "zizaru/cli/value_sets.hpp"

namespace tavrel::zizaru {

// Adds options and subcommands to one command and records their help texts.
class CommandBuilder {
 public:
  CommandBuilder(CLI::App& app, HelpFormatter& help) : app_(app), help_(help) {}

  CLI::App& app() { return app_; }

  // A subcommand; a group also requires one of its own subcommands and takes `help` among them.
  CommandBuilder command(const std::string& name, AboutText about);
  CommandBuilder group(const std::string& name, AboutText about);

  // A flag: no value may follow it. Its field is only ever set to true.
  CLI::Option* flag(const std::string& name, bool& field, std::string help, std::string long_help = {});

  // An option or positional (a name without dashes, then required) whose value is text (refused
  // unless valid UTF-8) or a path (taken byte for byte).
  template <class Field>
  CLI::Option* text(const std::string& name, Field& field, const std::string& value_name, std::string help,
                    std::string long_help = {});
  template <class Field>
  CLI::Option* path(const std::string& name, Field& field, const std::string& value_name, std::string help);

  // An option whose value must be a member of `choices`; `assign` receives the member's index.
  CLI::Option* choice(const std::string& name, const std::string& value_name, std::span<const ValueChoice> choices,
                      std::function<void(std::size_t)> assign, std::string help, std::string default_text = {});

  // Shows "[default: {text}]" after the option's help.
  void show_default(CLI::Option* option, std::string text);

 private:
  CLI::Option* describe(CLI::Option* option, const std::string& value_name, std::string help,
                        std::string long_help);

  CLI::App& app_;
  HelpFormatter& help_;
};

const CLI::Validator& utf8_text_validator();

template <class Field>
CLI::Option* CommandBuilder::text(const std::string& name, Field& field, const std::string& value_name,
                                  std::string help, std::string long_help) {
  CLI::Option* option = app_.add_option(name, field)->check(utf8_text_validator());
  if (option->get_positional()) option->required();
  return describe(option, value_name, std::move(help), std::move(long_help));
}

template <class Field>
CLI::Option* CommandBuilder::path(const std::string& name, Field& field, const std::string& value_name,
                                  std::string help) {
  CLI::Option* option = app_.add_option(name, field);
  if (option->get_positional()) option->required();
  return describe(option, value_name, std::move(help), {});
}

// The whole tree: the root command with every subcommand in the order of help listings.
class CommandTree {
 public:
  CommandTree(const std::string& program_name, Cli& cli);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return root_; }
  HelpFormatter& help() { return *help_; }

 private:
  std::shared_ptr<HelpFormatter> help_;
  CLI::App root_;
  std::deque<std::vector<std::string>> help_words_;  // stable addresses for the `help` commands
};

// The commands of the daemon, the hosts and the key tools, and those of the operator.
void add_program_commands(CommandBuilder& root, Cli& cli);
void add_operator_commands(CommandBuilder& root, Cli& cli);

}  // namespace tavrel::zizaru
