#include "zizaru/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>

#include "base/log/exit.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "zizaru/cli/command_tree.hpp"

namespace tavrel::zizaru {
namespace {

constexpr int kParseUsageStatus = 2;

// The chain of commands the words chose, the root first.
std::vector<CLI::App*> chosen_commands(CLI::App& root) {
  std::vector<CLI::App*> chain{&root};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  return chain;
}

std::string command_path(const std::vector<CLI::App*>& chain) {
  std::string path;
  for (const CLI::App* app : chain) path += (path.empty() ? "" : " ") + app->get_name();
  return path;
}

CLI::App* named_subcommand(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

bool has_subcommands(CLI::App& app) { return !app.get_subcommands([](const CLI::App*) { return true; }).empty(); }

ParseExit usage_error(CommandTree& tree, const std::vector<CLI::App*>& chain, const std::string& message) {
  ParseExit outcome;
  outcome.status = kParseUsageStatus;
  const std::string usage = tree.help().usage(*chain.back(), command_path(chain));
  outcome.err = base::to_utf8_lossy("error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n");
  return outcome;
}

ParseExit help_page(CommandTree& tree, const std::vector<CLI::App*>& chain, HelpLength length, int status) {
  ParseExit outcome;
  outcome.status = status;
  std::string page = tree.help().page(*chain.back(), command_path(chain), length);
  (status == 0 ? outcome.out : outcome.err) = std::move(page);
  return outcome;
}

// A word of short flags ("-h"): CLI11 would take "-h=1" as a value and ignore what follows a help
// flag; each letter after the first must name another flag.
std::optional<std::string> refuse_short_flag_word(const CLI::App& app, const std::string& word) {
  for (std::size_t j = 2; j < word.size(); ++j) {
    if (word[j] == '=') {
      return "unexpected value '" + word.substr(j + 1) + "' for '-" + word[j - 1] + "' found; no more were expected";
    }
    const CLI::Option* next = app.get_option_no_throw(std::string("-") + word[j]);
    if (next == nullptr) return "unexpected argument '-" + std::string(1, word[j]) + "' found";
    if (next->get_items_expected_max() != 0) break;  // the rest is that option's value
  }
  return std::nullopt;
}

// CLI11 takes "--flag=value" as setting the flag to that value; a flag here takes no value at all.
// The words are walked the way the parser reads them (an option's value may be the next word, which
// is then no option itself) to find a flag written with an attached value.
std::optional<ParseExit> refuse_flag_values(CommandTree& tree, const std::vector<std::string>& args) {
  std::vector<CLI::App*> chain{&tree.root()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') {
      if (CLI::App* sub = named_subcommand(*chain.back(), word)) chain.push_back(sub);
      continue;
    }
    const bool long_form = word[1] == '-';
    const std::size_t eq = long_form ? word.find('=') : std::string::npos;
    const std::string name = long_form ? word.substr(0, eq) : word.substr(0, 2);
    const CLI::Option* option = chain.back()->get_option_no_throw(name);
    if (option == nullptr || option->get_positional()) continue;
    const bool is_flag = option->get_items_expected_max() == 0;
    if (is_flag && long_form && eq != std::string::npos) {
      return usage_error(tree, chain,
                         "unexpected value '" + word.substr(eq + 1) + "' for '" + name +
                             "' found; no more were expected");
    }
    if (is_flag && !long_form) {
      if (auto refusal = refuse_short_flag_word(*chain.back(), word)) return usage_error(tree, chain, *refusal);
    }
    const bool attached = long_form ? eq != std::string::npos : word.size() > 2;
    if (!is_flag && !attached) ++i;  // the next word is this option's value
  }
  return std::nullopt;
}

// CLI11 reports a group without its subcommand before the word it could not place; name that word
// when there is one, else show the group's own help.
ParseExit missing_subcommand(CommandTree& tree, const std::vector<CLI::App*>& chain) {
  const std::vector<std::string> stray = chain.back()->remaining();
  if (stray.empty()) return help_page(tree, chain, HelpLength::kShort, kParseUsageStatus);
  const std::string& word = stray.front();
  return usage_error(tree, chain,
                     word.starts_with('-') ? "unexpected argument '" + word + "' found"
                                           : "unrecognized subcommand '" + word + "'");
}

// CLI11 prefixes a validation message with the option's name; the value-set refusal names it already.
std::string validation_message(const CLI::ValidationError& e) {
  const std::string text = e.what();
  const std::size_t refusal = text.find(": invalid value '");
  return refusal == std::string::npos ? text : text.substr(refusal + 2);
}

// CLI11 counts an option's values ("--host: 1 required TEXT missing"); say what the user did.
std::string count_message(const CLI::ArgumentMismatch& e) {
  const std::string text = e.what();
  const std::string name = text.substr(0, text.find(':'));
  if (text.ends_with(" missing")) return "a value is required for '" + name + "' but none was supplied";
  if (text.find(": At Most ") != std::string::npos) return "the argument '" + name + "' cannot be used multiple times";
  return text;
}

// "--host is required" from CLI11, with the argument as usage shows it ("--host <HOST>", "<TOKEN>").
std::string required_message(CommandTree& tree, CLI::App& command, const CLI::RequiredError& e) {
  const std::string text = e.what();
  const std::string suffix = " is required";
  if (!text.ends_with(suffix)) return text;
  const std::string name = text.substr(0, text.size() - suffix.size());
  const CLI::Option* option = command.get_option_no_throw(name);
  if (option == nullptr) return text;
  const OptionHelp* help = tree.help().help_of(option);
  const std::string value = help == nullptr || help->value_name.empty() ? "" : "<" + help->value_name + ">";
  const std::string shown = option->get_positional() ? value : option->get_name() + (value.empty() ? "" : " " + value);
  return "the following required argument was not provided: " + shown;
}

// "--dry-run excludes --full" from CLI11.
std::string conflict_message(const CLI::ExcludesError& e) {
  const std::string text = e.what();
  const std::size_t at = text.find(" excludes ");
  if (at == std::string::npos) return text;
  return "the argument '" + text.substr(0, at) + "' cannot be used with '" + text.substr(at + 10) + "'";
}

// `help [COMMAND]...` of the root or of a group: the named command's long help on standard output.
ParseExit help_command(CommandTree& tree, std::vector<CLI::App*> chain) {
  CLI::App* help = chain.back();
  chain.pop_back();
  for (const std::string& topic : help->get_option("command")->results()) {
    CLI::App* next = named_subcommand(*chain.back(), topic);
    if (next == nullptr) return usage_error(tree, chain, "unrecognized subcommand '" + topic + "'");
    chain.push_back(next);
  }
  return help_page(tree, chain, HelpLength::kLong, 0);
}

std::string program_name_of(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(base::kProgramName);
  const std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? std::string(base::kProgramName) : name;
}

}  // namespace

const std::vector<std::string>& subcommand_names() {
  static const std::vector<std::string> names = [] {
    Cli cli;
    CommandTree tree(std::string(base::kProgramName), cli);
    std::vector<std::string> out;
    for (const CLI::App* sub : tree.root().get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() != "help") out.push_back(sub->get_name());
    }
    return out;
  }();
  return names;
}

base::Expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  Cli cli;
  CommandTree tree(program_name_of(args), cli);
  if (args.size() <= 1) return base::unexpected(help_page(tree, {&tree.root()}, HelpLength::kShort, kParseUsageStatus));
  if (auto refused = refuse_flag_values(tree, args)) return base::unexpected(std::move(*refused));

  std::vector<std::string> words(args.rbegin(), args.rend() - 1);  // CLI11 takes them last first
  try {
    tree.root().parse(words);
  } catch (const CLI::CallForHelp&) {
    return base::unexpected(help_page(tree, chosen_commands(tree.root()), HelpLength::kShort, 0));
  } catch (const CLI::CallForAllHelp&) {
    return base::unexpected(help_page(tree, chosen_commands(tree.root()), HelpLength::kLong, 0));
  } catch (const CLI::CallForVersion& e) {
    return base::unexpected(ParseExit{0, std::string(e.what()) + "\n", {}});
  } catch (const CLI::RequiredError& e) {
    const auto chain = chosen_commands(tree.root());
    if (has_subcommands(*chain.back())) return base::unexpected(missing_subcommand(tree, chain));
    return base::unexpected(usage_error(tree, chain, required_message(tree, *chain.back(), e)));
  } catch (const CLI::ExcludesError& e) {
    return base::unexpected(usage_error(tree, chosen_commands(tree.root()), conflict_message(e)));
  } catch (const CLI::ExtrasError&) {
    const std::vector<std::string> stray = tree.root().remaining(true);
    const std::string word = stray.empty() ? std::string() : stray.front();
    return base::unexpected(usage_error(tree, chosen_commands(tree.root()), "unexpected argument '" + word + "' found"));
  } catch (const CLI::ArgumentMismatch& e) {
    return base::unexpected(usage_error(tree, chosen_commands(tree.root()), count_message(e)));
  } catch (const CLI::ValidationError& e) {
    return base::unexpected(usage_error(tree, chosen_commands(tree.root()), validation_message(e)));
  } catch (const CLI::Error& e) {
    return base::unexpected(usage_error(tree, chosen_commands(tree.root()), e.what()));
  }

  auto chain = chosen_commands(tree.root());
  if (chain.size() < 2) return base::unexpected(help_page(tree, chain, HelpLength::kShort, kParseUsageStatus));
  if (chain.back()->get_name() == "help") return base::unexpected(help_command(tree, std::move(chain)));
  chain.erase(chain.begin());
  cli.command = command_path(chain);
  if (chain.front()->get_name() == "profiles") cli.profiles.action = chain.back()->get_name();
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  if (parsed) return std::move(*parsed);
  const ParseExit& outcome = parsed.error();
  // Help and errors go out even when a stream is closed; a failed write is ignored.
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  base::exit_process(outcome.status);
}

}  // namespace tavrel::zizaru
