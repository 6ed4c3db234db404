#include "zizaru/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "base/log/exit.hpp"
#include "base/version.hpp"

namespace tavrel::zizaru {
namespace {

constexpr int kUsageStatus = 2;

struct SubcommandInfo {
  const char* name;
  const char* about;
};

// Every subcommand with its short about text, in declaration order.
constexpr SubcommandInfo kSubcommands[] = {
    {"serve", "Run as background daemon (IPC + Relay + Notifications)"},
    {"mcp-server", "Run as MCP server (stdin/stdout JSON-RPC, for Claude Desktop etc.)"},
    {"claude-code-hook", "Claude Code hook helper: drain Tavrel unread jsonl context and clear read snapshots"},
    {"status", "Print a one-shot status of the running daemon and exit"},
    {"repair-relay-auth", "Re-derive the relay authentication token and force one reconnect"},
    {"setup-status", "Write a JSON document that describes the local installation"},
    {"doctor", "Full local diagnostics of the installation"},
    {"keygen", "Generate an Ed25519 signing keypair for release signing"},
    {"sign", "Sign a file with an Ed25519 private key (produces .sig)"},
    {"route-intent", "Route a user message through the deterministic intent router (for L3 tests)"},
    {"verify", "Verify a file's .sig against an Ed25519 public key"},
    {"verify-manifest", "Verify the signature embedded in a tavrel.json release manifest"},
    {"setup-helper", "Install helper run by the setup scripts"},
    {"openclaw-profile", "Resolve the OpenClaw profile of this machine"},
    {"debug", "Read-only diagnostics"},
    {"install", "Install into an MCP host"},
    {"profiles", "Manage the registry of profiles"},
    {"reset", "Reset the agent's data"},
    {"migrate-identity", "Move an identity between data directories"},
    {"push", "Push-route helpers"},
    {"verify-install", "Check an install-proof token"},
};

// Help and version texts go out even when standard output is closed; a failed write is ignored.
[[noreturn]] void finish(int status) { base::exit_process(status); }

void configure_root(CLI::App& app, std::string program_name) {
  app.name(std::move(program_name));
  app.description("Tavrel Agent daemon");
  app.set_version_flag("-V,--version", std::string(base::kProgramName) + " " + base::kVersion);
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);
}

}  // namespace

const std::vector<std::string>& subcommand_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& info : kSubcommands) out.emplace_back(info.name);
    return out;
  }();
  return names;
}

Cli parse_cli(int argc, char** argv) {
  CLI::App app;
  configure_root(app, argc > 0 ? std::filesystem::path(argv[0]).filename().string() : base::kProgramName);

  Cli cli;
  for (const auto& info : kSubcommands) {
    auto* sub = app.add_subcommand(info.name, info.about);
    sub->callback([&cli, name = std::string(info.name)] { cli.command = name; });
  }
  std::vector<std::string> help_topics;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", help_topics, "Subcommand whose help to print");

  if (argc <= 1) {
    std::cerr << app.help();
    finish(kUsageStatus);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    // CLI11 checks for the missing subcommand before it reports the word it could not place;
    // name that word, which is what the user got wrong.
    if (app.get_subcommands().empty()) {
      const std::string_view word = argv[1];
      if (word.starts_with('-')) {
        std::cerr << "error: unexpected argument '" << word << "' found\n\n";
      } else {
        std::cerr << "error: unrecognized subcommand '" << word << "'\n\n";
      }
      std::cerr << app.help();
      finish(kUsageStatus);
    }
    app.exit(e, std::cout, std::cerr);
    finish(kUsageStatus);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, std::cout, std::cerr);
    finish(status == 0 ? 0 : kUsageStatus);
  }

  if (help->parsed()) {
    // App::help() would describe the parsed `help` subcommand itself; ask the formatter directly.
    auto help_of = [](CLI::App* command) {
      return command->get_formatter()->make_help(command, command->get_name(), CLI::AppFormatMode::Normal);
    };
    if (help_topics.empty()) {
      std::cout << help_of(&app);
      finish(0);
    }
    CLI::App* target = &app;
    for (const auto& topic : help_topics) {
      CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(topic);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "error: unrecognized subcommand '" << topic << "'\n\n" << app.help();
        finish(kUsageStatus);
      }
      target = next;
    }
    std::cout << help_of(target);
    finish(0);
  }
  return cli;
}

}  // namespace tavrel::zizaru
