// The command line parsed in-process: argument vectors against the Cli record they fill, or against
// the status and texts that end the process instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zizaru/cli/cli.hpp"
#include "zizaru/cli/suggest.hpp"

namespace tavrel::zizaru {
namespace {

base::Expected<Cli, ParseExit> cli_parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/tavrel/bin/tavrel-zizaru");
  return parse_command_line(words);
}

std::string cli_parse_label(const std::vector<std::string>& words) {
  std::string label;
  for (const auto& w : words) label += "[" + w + "]";
  return label;
}

struct CliParseAccepted {
  std::vector<std::string> words;
  std::string command;
  std::function<void(const Cli&)> check;
};

TEST(CliParse, AcceptedCommandLinesFillTheRecord) {
  using installers::InstallHost;
  const CliParseAccepted cases[] = {
      {{"mcp-server"}, "mcp-server", [](const Cli&) {}},
      {{"status"}, "status", [](const Cli&) {}},
      {{"repair-relay-auth"}, "repair-relay-auth", [](const Cli&) {}},
      {{"keygen"}, "keygen", [](const Cli& c) { EXPECT_EQ(c.keygen.output, "."); }},
      {{"keygen", "-o", "/k"}, "keygen", [](const Cli& c) { EXPECT_EQ(c.keygen.output, "/k"); }},
      {{"keygen", "--output=/k2"}, "keygen", [](const Cli& c) { EXPECT_EQ(c.keygen.output, "/k2"); }},
      {{"doctor"}, "doctor", [](const Cli& c) { EXPECT_FALSE(c.doctor_repair_indexes); }},
      {{"doctor", "--repair-indexes"}, "doctor", [](const Cli& c) { EXPECT_TRUE(c.doctor_repair_indexes); }},
      {{"claude-code-hook"}, "claude-code-hook", [](const Cli& c) { EXPECT_FALSE(c.hook_jsonl); }},
      {{"claude-code-hook", "--jsonl", "/tmp/\xfe.jsonl"}, "claude-code-hook",
       [](const Cli& c) { EXPECT_EQ(c.hook_jsonl, std::optional<std::string>("/tmp/\xfe.jsonl")); }},
      {{"verify", "f", "-s", "f.sig", "-p", "k.pub"}, "verify",
       [](const Cli& c) {
         EXPECT_EQ(c.verify.file, "f");
         EXPECT_EQ(c.verify.sig, "f.sig");
         EXPECT_EQ(c.verify.pubkey, "k.pub");
       }},
      {{"verify-manifest", "-p", "k", "--manifest", "m"}, "verify-manifest",
       [](const Cli& c) {
         EXPECT_EQ(c.verify_manifest.manifest, "m");
         EXPECT_EQ(c.verify_manifest.pubkey, "k");
       }},
      // One quoted word is one message, and after "--" even a word that looks like an option.
      {{"route-intent", "hello world"}, "route-intent", [](const Cli& c) { EXPECT_EQ(c.route_message, "hello world"); }},
      {{"route-intent", "--", "-h tavrel"}, "route-intent",
       [](const Cli& c) { EXPECT_EQ(c.route_message, "-h tavrel"); }},
      {{"serve"}, "serve",
       [](const Cli& c) {
         EXPECT_FALSE(c.serve.watchdog);
         EXPECT_FALSE(c.serve.profile);
         EXPECT_FALSE(c.serve.profile_mode);  // serve asserts nothing about the mode by default
       }},
      // A mode without a profile parses; the daemon runtime refuses it later.
      {{"serve", "--profile-mode", "shared"}, "serve",
       [](const Cli& c) {
         EXPECT_EQ(c.serve.profile_mode, std::optional<ProfileMode>(ProfileMode::Shared));
         EXPECT_FALSE(c.serve.profile);
       }},
      {{"serve", "--force-tcp-ipc", "--enable-named-pipe-ipc", "--accept-intro", "--watchdog",
        "--disable-direct-relay", "--relay-proxy=http://u:p@h:3128", "--profile", "codex", "--log-file",
        "/var/log/\xff"},
       "serve",
       [](const Cli& c) {
         EXPECT_TRUE(c.serve.force_tcp_ipc && c.serve.enable_named_pipe_ipc && c.serve.accept_intro &&
                     c.serve.watchdog && c.serve.disable_direct_relay);
         EXPECT_EQ(c.serve.relay_proxy, std::optional<std::string>("http://u:p@h:3128"));
         EXPECT_EQ(c.serve.profile, std::optional<std::string>("codex"));
         EXPECT_EQ(c.serve.log_file, std::optional<std::filesystem::path>("/var/log/\xff"));
       }},
      // An option's value is the next word even when it looks like a flag with a value.
      {{"serve", "--relay-proxy", "--watchdog=true"}, "serve",
       [](const Cli& c) {
         EXPECT_EQ(c.serve.relay_proxy, std::optional<std::string>("--watchdog=true"));
         EXPECT_FALSE(c.serve.watchdog);
       }},
      {{"setup-helper", R"({"op":"probe"})"}, "setup-helper",
       [](const Cli& c) { EXPECT_EQ(c.setup_helper_json, R"({"op":"probe"})"); }},
      {{"openclaw-profile", "resolve"}, "openclaw-profile resolve",
       [](const Cli& c) {
         EXPECT_FALSE(c.openclaw_resolve.profile);
         EXPECT_TRUE(c.openclaw_resolve.json);
         EXPECT_FALSE(c.openclaw_resolve.json_strict_fail);
       }},
      {{"openclaw-profile", "resolve", "--json", "--json-strict-fail", "--profile=lab"}, "openclaw-profile resolve",
       [](const Cli& c) {
         EXPECT_EQ(c.openclaw_resolve.profile, std::optional<std::string>("lab"));
         EXPECT_TRUE(c.openclaw_resolve.json);
         EXPECT_TRUE(c.openclaw_resolve.json_strict_fail);
       }},
      // An empty hint is a given hint.
      {{"openclaw-profile", "resolve", "--profile", ""}, "openclaw-profile resolve",
       [](const Cli& c) { EXPECT_EQ(c.openclaw_resolve.profile, std::optional<std::string>("")); }},
      {{"debug", "query", "SELECT 1"}, "debug query", [](const Cli& c) { EXPECT_EQ(c.debug_sql, "SELECT 1"); }},
      {{"push", "generate-proof-code"}, "push generate-proof-code", [](const Cli&) {}},
      {{"install", "--dry-run", "--uninstall", "--host", "auto"}, "install",
       [](const Cli& c) {
         EXPECT_EQ(c.install.host, InstallHost::kAuto);
         EXPECT_TRUE(c.install.dry_run && c.install.uninstall);
         EXPECT_FALSE(c.install.project || c.install.skip_verify);
         EXPECT_EQ(c.install.profile_mode, ProfileMode::Independent);
         EXPECT_FALSE(c.install.profile);
       }},
      {{"install", "--host=hermes", "--project", "--skip-verify", "--profile", "h", "--profile-mode", "shared"},
       "install",
       [](const Cli& c) {
         EXPECT_EQ(c.install.host, InstallHost::kHermes);
         EXPECT_TRUE(c.install.project && c.install.skip_verify);
         EXPECT_EQ(c.install.profile, std::optional<std::string>("h"));
         EXPECT_EQ(c.install.profile_mode, ProfileMode::Shared);
       }},
      {{"install", "--host", "claude-desktop"}, "install",
       [](const Cli& c) { EXPECT_EQ(c.install.host, InstallHost::kClaudeDesktop); }},
      {{"profiles", "list"}, "profiles list", [](const Cli& c) { EXPECT_EQ(c.profiles.action, "list"); }},
      {{"profiles", "list", "--json"}, "profiles list", [](const Cli& c) { EXPECT_TRUE(c.profiles.json); }},
      {{"profiles", "status"}, "profiles status",
       [](const Cli& c) {
         EXPECT_EQ(c.profiles.action, "status");
         EXPECT_TRUE(c.profiles.json);
       }},
      {{"profiles", "status", "--json"}, "profiles status", [](const Cli& c) { EXPECT_TRUE(c.profiles.json); }},
      {{"profiles", "register", "--profile", "x", "--host-kind", "openclaw"}, "profiles register",
       [](const Cli& c) {
         EXPECT_EQ(c.profiles.action, "register");
         EXPECT_EQ(c.profiles.profile, "x");
         EXPECT_EQ(c.profiles.host_kind, HostKind::Openclaw);
         EXPECT_EQ(c.profiles.profile_mode, ProfileMode::Independent);
         EXPECT_FALSE(c.profiles.data_dir);
         EXPECT_FALSE(c.profiles.mcp_config_path);
       }},
      // Paths keep bytes that are not UTF-8.
      {{"profiles", "register", "--host-kind", "claude-desktop", "--profile", "d", "--profile-mode", "shared",
        "--data-dir", "\xff", "--mcp-config-path", "/m/\xfe\xfe"},
       "profiles register",
       [](const Cli& c) {
         EXPECT_EQ(c.profiles.host_kind, HostKind::ClaudeDesktop);
         EXPECT_EQ(c.profiles.profile_mode, ProfileMode::Shared);
         EXPECT_EQ(c.profiles.data_dir, std::optional<std::filesystem::path>("\xff"));
         EXPECT_EQ(c.profiles.mcp_config_path, std::optional<std::filesystem::path>("/m/\xfe\xfe"));
       }},
      {{"profiles", "register", "--profile", "c", "--host-kind", "claude-code"}, "profiles register",
       [](const Cli& c) { EXPECT_EQ(c.profiles.host_kind, HostKind::ClaudeCode); }},
      {{"profiles", "remove", "--profile", "Codex"}, "profiles remove",
       [](const Cli& c) {
         EXPECT_EQ(c.profiles.action, "remove");
         EXPECT_EQ(c.profiles.profile, "Codex");
       }},
      {{"reset"}, "reset",
       [](const Cli& c) { EXPECT_FALSE(c.reset.dry_run || c.reset.data_only || c.reset.full || c.reset.yes); }},
      {{"reset", "--dry-run"}, "reset", [](const Cli& c) { EXPECT_TRUE(c.reset.dry_run); }},
      {{"reset", "--yes"}, "reset", [](const Cli& c) { EXPECT_TRUE(c.reset.yes && !c.reset.full); }},
      {{"reset", "--full", "--yes"}, "reset", [](const Cli& c) { EXPECT_TRUE(c.reset.full && c.reset.yes); }},
      {{"reset", "--data-only"}, "reset", [](const Cli& c) { EXPECT_TRUE(c.reset.data_only && !c.reset.full); }},
      {{"migrate-identity", "--from", "a", "--to", "b"}, "migrate-identity",
       [](const Cli& c) {
         EXPECT_EQ(c.migrate_identity.from, "a");
         EXPECT_EQ(c.migrate_identity.to, "b");
         EXPECT_FALSE(c.migrate_identity.force || c.migrate_identity.dry_run);
       }},
      {{"migrate-identity", "--force", "--to", "b", "--from", "a"}, "migrate-identity",
       [](const Cli& c) { EXPECT_TRUE(c.migrate_identity.force); }},
      {{"migrate-identity", "--from", "a", "--to", "b", "--dry-run"}, "migrate-identity",
       [](const Cli& c) { EXPECT_TRUE(c.migrate_identity.dry_run && !c.migrate_identity.force); }},
      {{"verify-install", "abc"}, "verify-install", [](const Cli& c) { EXPECT_EQ(c.verify_install_token, "abc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_parse_label(c.words));
    const auto parsed = cli_parse_words(c.words);
    ASSERT_TRUE(parsed) << parsed.error().err;
    EXPECT_EQ(parsed->command, c.command);
    c.check(*parsed);
  }
}

TEST(CliParse, WordOrderAndAliasesGiveTheSameRecord) {
  const auto file_first = cli_parse_words({"sign", "f", "-k", "k"});
  const auto key_first = cli_parse_words({"sign", "-k", "k", "f"});
  const auto attached = cli_parse_words({"sign", "-kk", "f"});
  for (const auto* parsed : {&file_first, &key_first, &attached}) {
    ASSERT_TRUE(*parsed) << parsed->error().err;
    EXPECT_EQ((*parsed)->command, "sign");
    EXPECT_EQ((*parsed)->sign.file, "f");
    EXPECT_EQ((*parsed)->sign.key, "k");
  }
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"setup-status"}, {"setup-status", "--json"}, {"setup-status", "--machine"},
        {"setup-status", "--machine", "--json"}}) {
    SCOPED_TRACE(cli_parse_label(words));
    const auto parsed = cli_parse_words(words);
    ASSERT_TRUE(parsed) << parsed.error().err;
    EXPECT_EQ(parsed->command, "setup-status");
    EXPECT_TRUE(parsed->setup_status_json);
  }
}

struct CliParseRefused {
  std::vector<std::string> words;
  std::vector<std::string> err_holds;  // every fragment must be on standard error
};

TEST(CliParse, UsageErrorsEndWithStatusTwoBeforeAnythingRuns) {
  const std::string host_kinds = "[possible values: claude-code, cursor, codex, openclaw, hermes, claude-desktop]";
  const std::string hosts = "[possible values: hermes, claude-desktop, claude-code, cursor, codex, auto]";
  const CliParseRefused cases[] = {
      {{"serve", "--version"}, {"'--version'", "Usage: tavrel-zizaru serve [OPTIONS]"}},
      {{"stat"}, {"error: unrecognized subcommand 'stat'"}},
      {{"--bogus"}, {"'--bogus'"}},
      {{"serve", "extra"}, {"extra"}},
      // No flag takes a value, attached in any form.
      {{"serve", "--watchdog=true"}, {"unexpected value 'true' for '--watchdog'"}},
      {{"serve", "--accept-intro=1"}, {"'--accept-intro'"}},
      {{"doctor", "--repair-indexes=1"}, {"unexpected value '1' for '--repair-indexes'"}},
      {{"setup-status", "--json=false"}, {"unexpected value 'false' for '--json'"}},
      {{"setup-status", "--machine=true"}, {"'--machine'"}},
      {{"reset", "--yes=no"}, {"'--yes'"}},
      {{"profiles", "list", "--json=false"}, {"'--json'"}},
      {{"doctor", "--help=x"}, {"'--help'"}},
      {{"doctor", "-h=x"}, {"'-h'"}},
      {{"-hx"}, {"'-x'"}},
      {{"--version=1"}, {"'--version'"}},
      // Missing or extra arguments.
      {{"route-intent", "hello", "world"}, {"world"}},
      {{"route-intent"}, {"<MESSAGE>"}},
      {{"sign", "f"}, {"the following required argument was not provided: --key <KEY>"}},
      {{"verify", "f", "-s", "s"}, {"--pubkey"}},
      {{"keygen", "-o"}, {"a value is required for '--output' but none was supplied"}},
      {{"install", "--host"}, {"a value is required for '--host' but none was supplied"}},
      {{"serve", "--profile", "a", "--profile", "b"}, {"the argument '--profile' cannot be used multiple times"}},
      {{"verify-manifest", "-m", "x"}, {"--pubkey"}},
      {{"install", "--uninstall"}, {"the following required argument was not provided: --host <HOST>"}},
      {{"profiles", "register", "--profile", "x"}, {"--host-kind"}},
      {{"profiles", "register", "--host-kind", "codex"}, {"--profile"}},
      {{"profiles", "remove"}, {"--profile"}},
      {{"migrate-identity", "--from", "a"}, {"--to"}},
      {{"setup-helper"}, {"<JSON>"}},
      {{"setup-helper", "{}", "second"}, {"unexpected argument 'second' found"}},
      {{"debug", "query"}, {"<SQL>"}},
      {{"verify-install"}, {"the following required argument was not provided: <TOKEN>"}},
      {{"verify-install", "--token", "abc"}, {"unexpected argument '--token' found"}},
      {{"push", "generate-proof-code", "x"}, {"x"}},
      {{"profiles", "bogus"}, {"unrecognized subcommand 'bogus'", "Usage: tavrel-zizaru profiles"}},
      // Conflicting flags: the message names both.
      {{"reset", "--dry-run", "--full"}, {"the argument '--dry-run' cannot be used with '--full'"}},
      {{"reset", "--data-only", "--full"}, {"--data-only", "--full"}},
      {{"reset", "--dry-run", "--data-only"}, {"--dry-run", "--data-only"}},
      {{"reset", "--full", "--dry-run", "--yes"}, {"--dry-run", "--full"}},
      {{"migrate-identity", "--from", "a", "--to", "b", "--force", "--dry-run"}, {"--force", "--dry-run"}},
      {{"migrate-identity", "--dry-run", "--from", "a", "--to", "b", "--force"}, {"--force", "--dry-run"}},
      // Value sets: exact, case-sensitive, listed in table order, with the most similar member.
      {{"install", "--host", "Hermes"},
       {"invalid value 'Hermes' for '--host <HOST>'", hosts, "tip: a similar value exists: 'hermes'"}},
      {{"install", "--host", "openclaw"}, {"invalid value 'openclaw' for '--host <HOST>'", hosts}},
      {{"install", "--host", "claude"}, {"'claude'", "tip: a similar value exists: 'claude-code'"}},
      {{"profiles", "register", "--profile", "x", "--host-kind", "claude"},
       {"invalid value 'claude' for '--host-kind <HOST_KIND>'", host_kinds, "tip: a similar value exists: 'claude-code'"}},
      {{"profiles", "register", "--profile", "x", "--host-kind", "Claude-Code"},
       {"'Claude-Code'", "tip: a similar value exists: 'claude-code'"}},
      {{"serve", "--profile-mode", "other"},
       {"invalid value 'other' for '--profile-mode <MODE>'", "[possible values: independent, shared]"}},
      {{"install", "--host", "auto", "--profile-mode", "Shared"},
       {"'--profile-mode <PROFILE_MODE>'", "tip: a similar value exists: 'shared'"}},
      // A value that is no UTF-8 is shown with replacement characters.
      {{"install", "--host", "herm\xff"}, {"invalid value 'herm\xef\xbf\xbd'"}},
      // Text values must be UTF-8; paths need not be.
      {{"profiles", "register", "--profile", "\xff", "--host-kind", "codex"}, {"--profile", "UTF-8"}},
      {{"serve", "--profile", "caf\xc3"}, {"UTF-8"}},
      {{"route-intent", "caf\xc3"}, {"UTF-8"}},
      {{"verify-install", "\xff"}, {"UTF-8"}},
      {{"migrate-identity", "--from", "\xfe", "--to", "b"}, {"UTF-8"}},
      {{"openclaw-profile", "resolve", "--profile", "\xff"}, {"UTF-8"}},
      {{"setup-helper", "{\"op\":\"\xff\"}"}, {"UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cli_parse_label(c.words));
    const auto parsed = cli_parse_words(c.words);
    ASSERT_FALSE(parsed) << parsed->command;
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_EQ(parsed.error().out, "");
    EXPECT_TRUE(parsed.error().err.starts_with("error: ")) << parsed.error().err;
    EXPECT_TRUE(parsed.error().err.ends_with("For more information, try '--help'.\n")) << parsed.error().err;
    for (const auto& fragment : c.err_holds) {
      EXPECT_NE(parsed.error().err.find(fragment), std::string::npos) << fragment << "\n" << parsed.error().err;
    }
  }
}

ParseExit cli_parse_exit(const std::vector<std::string>& words) {
  auto parsed = cli_parse_words(words);
  EXPECT_FALSE(parsed) << cli_parse_label(words);
  return parsed ? ParseExit{} : parsed.error();
}

TEST(CliParse, NoArgumentsAndLoneGroupsShowTheirOwnHelpAsUsageErrors) {
  const auto none = cli_parse_exit({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, cli_parse_exit({"-h"}).out);
  EXPECT_TRUE(none.err.starts_with("Tavrel Agent daemon\n")) << none.err;

  const struct {
    const char* group;
    const char* lists;
  } groups[] = {{"debug", "query"}, {"profiles", "register"}, {"push", "generate-proof-code"},
                {"openclaw-profile", "resolve"}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.group);
    const auto alone = cli_parse_exit({g.group});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    // The group's own page, not the root's: the same as `<group> -h`.
    EXPECT_EQ(alone.err, cli_parse_exit({g.group, "-h"}).out);
    EXPECT_NE(alone.err.find(std::string("Usage: tavrel-zizaru ") + g.group + " [OPTIONS] <COMMAND>"),
              std::string::npos)
        << alone.err;
    EXPECT_NE(alone.err.find(std::string("\n  ") + g.lists + " "), std::string::npos) << alone.err;
    EXPECT_EQ(alone.err.find("\n  serve "), std::string::npos) << alone.err;
  }
}

TEST(CliParse, VersionAndHelpGoToStandardOutputWithStatusZero) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"--version"}, {"-V"}}) {
    const auto version = cli_parse_exit(words);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tavrel-zizaru 0.1.22\n");
    EXPECT_EQ(version.err, "");
  }
  // The program name in usage lines is the file name of argv[0].
  const auto root = cli_parse_exit({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_NE(root.out.find("Usage: tavrel-zizaru [OPTIONS] <COMMAND>"), std::string::npos) << root.out;
  // Every subcommand in declaration order, the parser's own `help` last.
  std::size_t at = 0;
  for (const auto& name : subcommand_names()) {
    const auto found = root.out.find("\n  " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
  EXPECT_NE(root.out.find("\n  help ", at), std::string::npos);
  EXPECT_EQ(subcommand_names().size(), 21u);

  // `help` with names shows that command's long page; `--help` of the command is the same page.
  EXPECT_EQ(cli_parse_exit({"help", "serve"}).out, cli_parse_exit({"serve", "--help"}).out);
  EXPECT_EQ(cli_parse_exit({"profiles", "help", "register"}).out,
            cli_parse_exit({"profiles", "register", "--help"}).out);
  EXPECT_EQ(cli_parse_exit({"help", "push", "generate-proof-code"}).out,
            cli_parse_exit({"push", "generate-proof-code", "--help"}).out);
  const auto unknown = cli_parse_exit({"help", "bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unrecognized subcommand 'bogus'"), std::string::npos) << unknown.err;
}

TEST(CliParse, SetupStatusMachineIsAHiddenNameOfJson) {
  const auto help = cli_parse_exit({"setup-status", "--help"});
  EXPECT_NE(help.out.find("\n  --json "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--machine is another name for --json"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("\n  --machine"), std::string::npos) << help.out;
  const auto short_help = cli_parse_exit({"setup-status", "-h"});
  EXPECT_EQ(short_help.out.find("--machine"), std::string::npos) << short_help.out;
}

TEST(CliParse, InstallHostsShowTheirHelpTextsInTheLongPage) {
  const auto long_page = cli_parse_exit({"install", "--help"}).out;
  const char* rows[] = {
      "- hermes:         Hermes Agent (family C YAML \u2014 `~/.hermes/hermes-agent/config.yaml`)",
      "- claude-desktop: Claude Desktop (family A JSON \u2014 platform-specific path)",
      "- claude-code:    Claude Code (family A JSON \u2014 `~/.claude.json` or `.claude/mcp.json`)",
      "- cursor:         Cursor (family A JSON \u2014 `~/.cursor/mcp.json` or `.cursor/mcp.json`)",
      "- codex:          Codex CLI (family E TOML \u2014 `~/.codex/config.toml`)",
      "- auto:           Auto-detect: fs-first scan, process-scan fallback. Installs to all hosts found",
  };
  std::size_t at = 0;
  for (const char* row : rows) {
    const auto found = long_page.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << long_page;
    at = found;
  }
  // Compared with its line breaks and indentation taken as single blanks.
  std::string short_page;
  for (const char ch : cli_parse_exit({"install", "-h"}).out) {
    const bool blank = ch == ' ' || ch == '\n';
    if (!blank || short_page.empty() || short_page.back() != ' ') short_page += blank ? ' ' : ch;
  }
  EXPECT_NE(short_page.find("[possible values: hermes, claude-desktop, claude-code, cursor, codex, auto]"),
            std::string::npos)
      << short_page;
  EXPECT_EQ(short_page.find("family C YAML"), std::string::npos) << short_page;
  EXPECT_NE(short_page.find("v0.1.6 S2 \u2014 install/uninstall Tavrel into an MCP host's native config Usage:"),
            std::string::npos);
}

// `-h` shows the short texts, `--help` the long ones where a command or option has them.
TEST(CliParse, ShortAndLongHelpOfServeAndDoctor) {
  const std::string golden_serve_short = R"page(Run as background daemon (IPC + Relay + Notifications)

Usage: tavrel-zizaru serve [OPTIONS]

Options:
  -h                                Print help (see more with '--help')
  --help                            Print help (see a summary with '-h')
  --accept-intro                    Accept SenderIntro from unknown senders (Feedback Agent mode)
  --log-file LOG_FILE               Also write the structured log to this file, besides standard
                                    error. It rotates daily as <path>.YYYY-MM-DD and the last 7 days
                                    are kept; without the option only standard error is written
  --relay-proxy RELAY_PROXY         Explicit HTTP proxy URL, http://[user:pass@]host:port, for the
                                    relay's secure WebSocket and the upgrade check. It takes
                                    precedence over HTTPS_PROXY, WSS_PROXY and ALL_PROXY; a proxy
                                    reached over TLS is not supported
  --disable-direct-relay            Refuse to start when no proxy can be resolved for the relay
                                    client, for hosts that must go through a proxy, where a silent
                                    direct connection would show the relay the host's address
  --watchdog                        Run the daemon inside a restart loop: after an end with an error
                                    it starts again after 1, 2, 4, 8, 16, 32, then 60 seconds, and 5
                                    such ends within 60 seconds stop it (crash loop detected). For
                                    hosts without a service manager, such as containers; under
                                    systemd the unit's restart on failure serves
  --force-tcp-ipc                   v0.1.9 P1-2 diagnostic: force TCP IPC even on Windows
  --enable-named-pipe-ipc           Opt back into the named-pipe IPC transport on Windows, where the
                                    default is TCP with a token; the same as
                                    TAVREL_ENABLE_NAMED_PIPE_IPC=1. No effect on Unix, where the
                                    Unix-domain socket is and stays the primary transport. A knob
                                    for diagnostics by power users
  --profile ID                      Id of a registered profile to run this daemon under (register it
                                    first with `tavrel-zizaru profiles register --profile <id>`)
  --profile-mode MODE               The mode that the record named by --profile must have. The
                                    registered record's mode is authoritative and this value must
                                    equal it exactly; a mismatch fails closed, so that one
                                    invocation cannot cross between the independent and the shared
                                    key store by accident. Refused without --profile [possible
                                    values: independent, shared]
)page";
  const std::string golden_serve_long = R"page(Run as background daemon (IPC + Relay + Notifications)

Usage: tavrel-zizaru serve [OPTIONS]

Options:
  -h                                Print help (see more with '--help')
  --help                            Print help (see a summary with '-h')
  --accept-intro                    Accept SenderIntro from unknown senders (Feedback Agent mode)
  --log-file LOG_FILE               Also write the structured log to this file, besides standard
                                    error. It rotates daily as <path>.YYYY-MM-DD and the last 7 days
                                    are kept; without the option only standard error is written
  --relay-proxy RELAY_PROXY         Explicit HTTP proxy URL, http://[user:pass@]host:port, for the
                                    relay's secure WebSocket and the upgrade check. It takes
                                    precedence over HTTPS_PROXY, WSS_PROXY and ALL_PROXY; a proxy
                                    reached over TLS is not supported
  --disable-direct-relay            Refuse to start when no proxy can be resolved for the relay
                                    client, for hosts that must go through a proxy, where a silent
                                    direct connection would show the relay the host's address
  --watchdog                        Run the daemon inside a restart loop: after an end with an error
                                    it starts again after 1, 2, 4, 8, 16, 32, then 60 seconds, and 5
                                    such ends within 60 seconds stop it (crash loop detected). For
                                    hosts without a service manager, such as containers; under
                                    systemd the unit's restart on failure serves
  --force-tcp-ipc                   v0.1.9 P1-2 diagnostic: force TCP IPC even on Windows.

                                    On Windows the IPC default is TCP on 127.0.0.1:7179 with the
                                    bearer token from $TAVREL_DATA_DIR/ipc-token, which consumers
                                    use the same way on Windows and, as the fallback of the
                                    Unix-domain socket, on Unix, because HTTP over a named pipe
                                    broke the HTTP clients of some hosts. The flag is therefore
                                    redundant on Windows and remains for diagnostics. It (or
                                    TAVREL_DISABLE_NAMED_PIPE_IPC=1) suppresses the named-pipe
                                    server even when that was opted back in; --enable-named-pipe-ipc
                                    or TAVREL_ENABLE_NAMED_PIPE_IPC=1 opts back in.
  --enable-named-pipe-ipc           Opt back into the named-pipe IPC transport on Windows, where the
                                    default is TCP with a token; the same as
                                    TAVREL_ENABLE_NAMED_PIPE_IPC=1. No effect on Unix, where the
                                    Unix-domain socket is and stays the primary transport. A knob
                                    for diagnostics by power users
  --profile ID                      Id of a registered profile to run this daemon under (register it
                                    first with `tavrel-zizaru profiles register --profile <id>`).

                                    The record's data_dir then governs the whole process: the IPC
                                    socket, agent.db, the install proof and the key store live in
                                    ~/.tavrel/profiles/<id>/ for an independent profile, or in the
                                    record's stored path for a shared or custom-directory record.
                                    TAVREL_DATA_DIR is ignored, and one warning line reports when it
                                    disagrees.
  --profile-mode MODE               The mode that the record named by --profile must have. The
                                    registered record's mode is authoritative and this value must
                                    equal it exactly; a mismatch fails closed, so that one
                                    invocation cannot cross between the independent and the shared
                                    key store by accident. Refused without --profile [possible
                                    values: independent, shared]
)page";
  const std::string golden_doctor_short = R"page(Full local diagnostics of the installation.

It probes the identity, the connection state, the TURN credentials, clock drift, the proxy
configuration, IPC reachability, whether the plugin is loaded, and the executable's SHA-256 against
the manifest, and prints a human-readable summary that ends with a next_action: line, so that the
host's model or the operator can act on it without asking again. Exit status: 0 when healthy, 1 when
degraded (one or more probes failed; the daemon may still run), 2 when the daemon does not run (IPC
unreachable).

Usage: tavrel-zizaru doctor [OPTIONS]

Options:
  -h                                Print help (see more with '--help')
  --help                            Print help (see a summary with '-h')
  --repair-indexes                  Operator-only repair: after the read-only probe has found
                                    corruption of secondary indexes, take a timestamped VACUUM INTO
                                    backup and run REINDEX to rebuild all secondary indexes. Stop
                                    the daemon first: the repair takes an exclusive SQLite write
                                    lock. Without the option doctor only reads
)page";
  const std::string golden_doctor_long = R"page(Full local diagnostics of the installation.

It probes the identity, the connection state, the TURN credentials, clock drift, the proxy
configuration, IPC reachability, whether the plugin is loaded, and the executable's SHA-256 against
the manifest, and prints a human-readable summary that ends with a next_action: line, so that the
host's model or the operator can act on it without asking again. Exit status: 0 when healthy, 1 when
degraded (one or more probes failed; the daemon may still run), 2 when the daemon does not run (IPC
unreachable).

The command is local only: it reads the proxy configuration but sends nothing through a proxy (the
relay client detects its proxy itself).

A read-only SQLite `PRAGMA quick_check` probe catches index corruption such as a row missing from
idx_contacts_mailbox; with --repair-indexes an operator-only REINDEX repair runs after the probe,
with a timestamped VACUUM INTO backup taken first as a safety net.

Usage: tavrel-zizaru doctor [OPTIONS]

Options:
  -h                                Print help (see more with '--help')
  --help                            Print help (see a summary with '-h')
  --repair-indexes                  Operator-only repair: after the read-only probe has found
                                    corruption of secondary indexes, take a timestamped VACUUM INTO
                                    backup and run REINDEX to rebuild all secondary indexes. Stop
                                    the daemon first: the repair takes an exclusive SQLite write
                                    lock. Without the option doctor only reads
)page";
  EXPECT_EQ(cli_parse_exit({"serve", "-h"}).out, golden_serve_short);
  EXPECT_EQ(cli_parse_exit({"serve", "--help"}).out, golden_serve_long);
  EXPECT_EQ(cli_parse_exit({"doctor", "-h"}).out, golden_doctor_short);
  EXPECT_EQ(cli_parse_exit({"doctor", "--help"}).out, golden_doctor_long);
}

TEST(CliParse, JaroSimilarityAndSuggestion) {
  EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-5);
  EXPECT_NEAR(jaro_similarity("CRATE", "TRACE"), 0.733333, 1e-5);
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("hermes", "hermes"), 1.0);
  // Code points, not bytes: one em dash against another character is one unit.
  EXPECT_NEAR(jaro_similarity("a\u2014b", "a-b"), jaro_similarity("axb", "a-b"), 1e-12);

  const std::string_view kinds[] = {"claude-code", "cursor", "codex", "openclaw", "hermes", "claude-desktop"};
  EXPECT_EQ(most_similar("claude", kinds), std::optional<std::string_view>("claude-code"));
  EXPECT_EQ(most_similar("Hermes", kinds), std::optional<std::string_view>("hermes"));
  EXPECT_EQ(most_similar("zzzz", kinds), std::nullopt);
  // Equal similarity: the first in table order.
  const std::string_view twins[] = {"ab", "ba"};
  EXPECT_EQ(most_similar("ab", std::span<const std::string_view>(twins).subspan(1)), std::nullopt);
  const std::string_view pair[] = {"abcx", "abcy"};
  EXPECT_EQ(most_similar("abc", pair), std::optional<std::string_view>("abcx"));
}

}  // namespace
}  // namespace tavrel::zizaru
