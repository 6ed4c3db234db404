#include "zizaru/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "base/log/exit.hpp"
#include "base/utf8.hpp"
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

// Flags of `serve`: a value attached to one of them is a usage error (CLI11 would accept "=true").
constexpr std::string_view kServeFlags[] = {"--accept-intro", "--disable-direct-relay", "--watchdog",
                                            "--force-tcp-ipc", "--enable-named-pipe-ipc"};

void configure_serve(CLI::App& serve, ServeOptions& o) {
  serve.add_flag("--accept-intro", o.accept_intro, "Accept SenderIntro from unknown senders (Feedback Agent mode)");
  serve.add_option("--log-file", o.log_file, "Also write the structured log to this file (rotated daily, 7 days kept)")
      ->option_text("LOG_FILE");
  serve.add_option("--relay-proxy", o.relay_proxy,
                   "Explicit HTTP proxy URL (http://[user:pass@]host:port) for the relay and the upgrade check")
      ->option_text("RELAY_PROXY");
  serve.add_flag("--disable-direct-relay", o.disable_direct_relay,
                 "Refuse to start when no proxy can be resolved for the relay client");
  serve.add_flag("--watchdog", o.watchdog, "Run the daemon inside a restart loop");
  serve.add_flag("--force-tcp-ipc", o.force_tcp_ipc, "v0.1.9 P1-2 diagnostic: force TCP IPC even on Windows");
  serve.add_flag("--enable-named-pipe-ipc", o.enable_named_pipe_ipc,
                 "Opt back into the named-pipe IPC transport on Windows (no effect on Unix)");
  serve.add_option("--profile", o.profile, "Id of a registered profile to run this daemon under")->option_text("ID");
  serve
      .add_option_function<std::string>(
          "--profile-mode", [&o](const std::string& v) { o.profile_mode = parse_profile_mode(v); },
          "The mode that the record named by --profile must have")
      ->option_text("MODE")
      ->check(CLI::IsMember({"independent", "shared"}));
}

[[noreturn]] void attached_flag_value(const CLI::App& app, std::string_view word) {
  const auto eq = word.find('=');
  std::cerr << "error: unexpected value '" << word.substr(eq + 1) << "' for '" << word.substr(0, eq)
            << "' found; no more were expected\n\n"
            << app.help();
  finish(kUsageStatus);
}

// A text value must be valid UTF-8 (a path value is used as the operating system gives it).
const CLI::Validator utf8_text(
    [](const std::string& value) { return base::is_valid_utf8(value) ? std::string() : "value is not valid UTF-8"; },
    "UTF-8", "utf8_text");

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
    sub->callback([&cli, name = std::string(info.name)] {
      if (cli.command.empty()) cli.command = name;
    });
  }
  CLI::App* serve = app.get_subcommand("serve");
  configure_serve(*serve, cli.serve);

  CLI::App* verify_manifest = app.get_subcommand("verify-manifest");
  verify_manifest->add_option("-m,--manifest", cli.verify_manifest.manifest, "Path to the tavrel.json file to verify")
      ->option_text("MANIFEST")
      ->required();
  verify_manifest
      ->add_option("-p,--pubkey", cli.verify_manifest.pubkey,
                   "Path to pubkey hex file (32-byte raw OR 44-byte DER SPKI)")
      ->option_text("PUBKEY")
      ->required();

  CLI::App* route_intent = app.get_subcommand("route-intent");
  route_intent->add_option("message", cli.route_message, "The user message to route")
      ->option_text("MESSAGE")
      ->required()
      ->check(utf8_text);

  app.get_subcommand("claude-code-hook")
      ->add_option("--jsonl", cli.hook_jsonl, "Override the jsonl inbox path. Defaults to ~/.claude/tavrel-inbox.jsonl")
      ->option_text("JSONL");

  // Nested commands run their callbacks before their group's, so the group keeps the full name.
  CLI::App* debug = app.get_subcommand("debug");
  debug->require_subcommand(1);
  auto* query = debug->add_subcommand("query", "Run a read-only SQL statement against the encrypted DB");
  query->add_option("sql", cli.debug_sql, "SQL (must be SELECT or read-only PRAGMA — UPDATE/DELETE/DROP refused)")
      ->option_text("SQL")
      ->required();
  query->callback([&cli] { cli.command = "debug query"; });

  CLI::App* push = app.get_subcommand("push");
  push->require_subcommand(1);
  push->add_subcommand("generate-proof-code",
                       "Generate an OOB proof code (`TR-PUSH-XXXXXX`) for the `tavrel_push_register_auto` flow")
      ->callback([&cli] { cli.command = "push generate-proof-code"; });
  std::vector<std::string> help_topics;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", help_topics, "Subcommand whose help to print");

  if (argc <= 1) {
    std::cerr << app.help();
    finish(kUsageStatus);
  }

  if (std::string_view(argv[1]) == "serve") {
    for (int i = 2; i < argc; ++i) {
      const std::string_view word = argv[i];
      if (word == "--") break;
      const auto eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      for (const auto flag : kServeFlags) {
        if (word.substr(0, eq) == flag) attached_flag_value(*serve, word);
      }
    }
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
