// The commands that operators, install scripts and the MCP setup tools call: the setup helper,
// OpenClaw profile resolution, database debugging, host installs, profiles, reset, identity
// migration, push helpers and the install-proof check.
#include "zizaru/cli/command_tree.hpp"

namespace tavrel::zizaru {
namespace {

// A long help that repeats the about as its first sentence, then adds paragraphs.
AboutText about_with_more(const std::string& about, const std::string& more) { return {about, about + ".\n\n" + more}; }

// Like the other functions here, this only declares commands and ties their arguments to fields of
// `cli`. The values are filled in when the command line is parsed, so `cli` must still live at the
// same address then.
void add_setup_helper_and_openclaw(CommandBuilder& root, Cli& cli) {
  CommandBuilder helper = root.command(
      "setup-helper", {"Probe/install/uninstall runtime \u2014 JSON stdin/stdout for plugin automation", {}});
  // The whole request is a single argument, so a shell caller has to quote the JSON; otherwise its
  // spaces would split it into several arguments.
  helper.text("json", cli.setup_helper_json, "JSON", "JSON request string (e.g. '{\"op\":\"probe\"}')");

  // The about text ends without a full stop because `about_with_more` adds one before the further
  // paragraphs. A stop written here would appear twice in the long help.
  CommandBuilder openclaw = root.group(
      "openclaw-profile",
      about_with_more("v0.1.15 B0.6 (V0115-CARRY-22) \u2014 resolve the user's active OpenClaw profile",
                      "OpenClaw from version 2026.4.26 isolates profiles with --profile <name>. install.sh, "
                      "install.ps1 and setup-helper invoke this command to determine which ~/.openclaw[-<profile>] "
                      "directory the user is actually using before writing plugin, push-hook or configuration "
                      "files. The openclaw_profile module holds the five-tier priority by which the profile is "
                      "resolved."));
  // A reference and not a copy: a copy would be filled by the parser and lost, while
  // `cli.openclaw_resolve` stayed unchanged.
  OpenclawResolveOptions& o = cli.openclaw_resolve;
  CommandBuilder resolve = openclaw.command(
      "resolve", {"Resolve the active OpenClaw profile and emit the result as JSON to stdout. Exit code 0 unless "
                  "--json-strict-fail is used and status is `ambiguous` (in which case exit code 2)",
                  {}});
  resolve.text("--profile", o.profile, "NAME",
               "Explicit profile hint (tier-1 priority). Overrides `TAVREL_OPENCLAW_PROFILE` env var");
  resolve.flag("--json", o.json, "Always emit a JSON document (default). Reserved for future human-readable mode");
  // Independent of `--json`: neither flag requires or excludes the other, so scripts may pass
  // both.
  resolve.flag("--json-strict-fail", o.json_strict_fail,
               "Exit non-zero (code 2) when status is `ambiguous`. Intended for install scripts that should "
               "fail-close on ambiguity");
}

// Takes the whole `Cli` because the SQL text is a field directly on it, without an options struct
// of its own.
void add_debug(CommandBuilder& root, Cli& cli) {
  CommandBuilder debug = root.group(
      "debug", about_with_more("v0.1.9 SEC-P0-H3 debug helper \u2014 open the encrypted DB using the daemon's key "
                               "derivation (PassphraseKeyStore \u2192 HKDF PROD_INFO) and run a read-only SQL "
                               "statement, pretty-printing the result rows",
                               "An operator troubleshooting tool: it fails fast when the statement is anything other "
                               "than a SELECT or a read-only PRAGMA, and refuses UPDATE, DELETE and DROP to prevent "
                               "accidents. The output is tab-separated so that it can be piped to awk or column -t."));
  CommandBuilder query = debug.command("query", {"Run a read-only SQL statement against the encrypted DB", {}});
  // The parser stores the text as it comes and doesn't judge it; the read-only test belongs to the
  // code that runs the query. A statement such as `SELECT key FROM metadata` must be quoted in the
  // shell to arrive as this one argument.
  query.text("sql", cli.debug_sql, "SQL",
             "SQL (must be SELECT or read-only PRAGMA \u2014 UPDATE/DELETE/DROP refused)");
}

void add_install(CommandBuilder& root, InstallOptions& o) {
  CommandBuilder install = root.command(
      "install",
      about_with_more("v0.1.6 S2 \u2014 install/uninstall Tavrel into an MCP host's native config",
                      "Supported hosts: --host=<hermes|claude-desktop|claude-code|cursor|codex|auto>. The command "
                      "always re-verifies ~/.tavrel/manifest.json with its Ed25519 signature before any write; "
                      "--skip-verify is meant only for bootstrap situations. --dry-run prints a unified diff. "
                      "--uninstall reverses the install symmetrically and preserves the other MCP servers."));
  // The callback receives the position of the chosen word in `install_host_choices()` and casts it
  // straight to the enumeration. Position 2 thus becomes the enumerator of value 2, and reordering
  // either list alone would silently target another host. Capturing `o` by reference is sound
  // after this function returns, since it refers to the caller's struct and not to a local.
  install
      .choice("--host", "HOST", install_host_choices(),
              [&o](std::size_t i) { o.host = static_cast<installers::InstallHost>(i); },
              "Which host to target. `auto` detects all installed MCP hosts on this machine")
      ->required();
  install.flag("--project", o.project, "Write project-scoped config instead of user-scoped (Claude Code / Cursor)");
  // No exclusions are set among the install flags, in contrast to `reset`: `--uninstall --dry-run`
  // parses with both fields set, and the handler has to combine them.
  install.flag("--dry-run", o.dry_run, "Print the unified diff that would be applied, make no file changes");
  install.flag("--uninstall", o.uninstall, "Reverse the install (removes the tavrel MCP server entry; preserves others)");
  install.flag("--skip-verify", o.skip_verify, "Skip Ed25519 manifest re-verify before write. Dangerous");
  install.text("--profile", o.profile, "PROFILE", "v0.1.18-rc.1: explicit profile id. Defaults from host kind");
  // The same choice list, cast and default word appear again under `profiles register`. A change
  // to one should be made in the other, or the two commands will accept different modes.
  install.choice(
      "--profile-mode", "PROFILE_MODE", profile_mode_choices(),
      [&o](std::size_t i) { o.profile_mode = static_cast<ProfileMode>(i); },
      "v0.1.18-rc.1: independent (default) or shared profile mode", "independent");
}

// All four subcommands write into one `ProfilesOptions`. The fields alone don't tell which
// subcommand was given, so the handler must take that from the parser.
void add_profiles(CommandBuilder& root, ProfilesOptions& o) {
  CommandBuilder profiles =
      root.group("profiles", {"v0.1.18-rc.1 \u2014 manage independent agent profiles", {}});
  CommandBuilder list = profiles.command("list", {"List all registered profiles as JSON", {}});
  // `list` and `status` bind the same `o.json` field, which works as long as one run carries out
  // one of them.
  list.flag("--json", o.json, "Emit JSON output (default)");
  CommandBuilder status = profiles.command("status", {"Show runtime status of all registered profiles as JSON", {}});
  status.flag("--json", o.json, "Emit JSON output (default)");

  CommandBuilder reg = profiles.command("register", {"Register or update a profile in profiles.json", {}});
  // Stored in the field that `remove` uses too. It is required in both places, so neither handler
  // runs without an id from the command line.
  reg.text("--profile", o.profile, "PROFILE", "Profile id, e.g. claude-code, cursor, codex")->required();
  // As with the install host, the position in the list is the enumerator's value. This is a
  // separate enumeration with its own list, so a new host may need an entry in both.
  reg.choice("--host-kind", "HOST_KIND", host_kind_choices(),
             [&o](std::size_t i) { o.host_kind = static_cast<HostKind>(i); }, "Host kind this profile belongs to")
      ->required();
  reg.choice(
      "--profile-mode", "PROFILE_MODE", profile_mode_choices(),
      [&o](std::size_t i) { o.profile_mode = static_cast<ProfileMode>(i); },
      "v0.1.18-rc.1: independent (default) or shared compatibility mode", "independent");
  // Left without a parser default because the default directory depends on `--profile`, whose
  // value isn't known while the options are being declared.
  reg.path("--data-dir", o.data_dir, "DATA_DIR", "Optional explicit data dir. Defaults to ~/.tavrel/profiles/<profile>");
  reg.path("--mcp-config-path", o.mcp_config_path, "MCP_CONFIG_PATH", "Optional MCP config path for local status");

  CommandBuilder remove =
      profiles.command("remove", {"Remove a profile entry from profiles.json. Data is preserved", {}});
  remove.text("--profile", o.profile, "PROFILE", "Profile id to remove")->required();
}

// Declares three modes of which at most one may be given. None is marked as required, so a bare
// `reset` parses too, and the help promises a dry run for it.
void add_reset(CommandBuilder& root, ResetOptions& o) {
  CommandBuilder reset = root.command(
      "reset",
      about_with_more("v0.1.7.1 P0-3 (B7 fix) \u2014 backup + clear Tavrel local state",
                      "Modes, --dry-run being the default: --dry-run lists what would be backed up and cleared and "
                      "writes nothing; --data-only backs up and clears agent.db* and keeps auto-passphrase; --full "
                      "backs up and clears agent.db*, master_key.enc and auto-passphrase, after which the next start "
                      "generates a new passphrase and the MCP environment in ~/.openclaw/openclaw.json is rewritten "
                      "when that file exists.\n\n"
                      "--full asks for interactive confirmation unless --yes is given (for unattended and scripted "
                      "use). See the design record of the reset command."));
  // The pointers are kept because an exclusion can be recorded only between options that both
  // exist already.
  CLI::Option* dry_run = reset.flag("--dry-run", o.dry_run, "Default: list what would change without writing");
  CLI::Option* data_only = reset.flag("--data-only", o.data_only, "Clear agent.db; keep auto-passphrase");
  CLI::Option* full = reset.flag(
      "--full", o.full, "Clear everything (including passphrase) \u2014 generates new passphrase on next start");
  // Stands outside the exclusions, since it has to combine with `--full`. Nothing ties it to that
  // flag either, so the parser accepts it with the other modes.
  reset.flag("--yes", o.yes, "Skip the interactive confirmation gate for `--full`");
  // CLI11 records an exclusion on both options, so each mode flag names the other two.
  dry_run->excludes(data_only);
  dry_run->excludes(full);
  // The third and last pair. Three modes have three pairs (dry-run with data-only, dry-run with
  // full, data-only with full); a fourth mode would need three more calls.
  data_only->excludes(full);
}

void add_migrate_identity(CommandBuilder& root, MigrateIdentityOptions& o) {
  // Kept in a variable for readability; it holds several sentences, but its last one lacks the
  // full stop, as `about_with_more` expects.
  const std::string about =
      "Copy an Independent profile's identity (key store, automatic passphrase and the data encrypted under that "
      "key store) to another registered Independent profile. A dry run by default: --force is required to apply. "
      "Migrations to or from a Shared profile are deferred scope of the profiles design record";
  CommandBuilder migrate = root.command(
      "migrate-identity",
      about_with_more(about,
                      "Re-targeting the service unit is left to the shell installer (deploy/install.sh --profile "
                      "<to> --machine on Unix, deploy/install.ps1 -Profile <to> -Machine on Windows). Clean up the "
                      "source profile with TAVREL_DATA_DIR=<source_data_dir> tavrel-zizaru reset --full, so that "
                      "the reset targets the migrated-from profile explicitly; the instructions printed after "
                      "applying give the exact paths."));
  // Both ids are required but are only stored here. That they are registered, independent and
  // suitable as source and destination can't be known from the command line, so the parser leaves
  // it open.
  migrate.text("--from", o.from, "FROM", "Source profile id (registered Independent mode)")->required();
  migrate
      .text("--to", o.to, "TO",
            "Destination profile id (registered Independent mode, must not already have identity files at its "
            "data_dir)")
      ->required();
  // The only field that turns the report into an applied migration. Leaving it out must keep
  // meaning "write nothing", so it should never gain a default of true.
  CLI::Option* force = migrate.flag(
      "--force", o.force,
      "Apply the migration. Without this flag, dry-run is the default even if `--dry-run` is omitted; this gate "
      "forces the operator to acknowledge the destructive nature of the cutover");
  CLI::Option* dry_run = migrate.flag(
      "--dry-run", o.dry_run,
      "Explicit dry-run flag. Equivalent to omitting `--force`. Made available so scripts can be explicit about "
      "intent");
  // One call is enough for both directions. It makes `--force --dry-run` a parse error, so a
  // contradictory command line stops before anything is copied.
  force->excludes(dry_run);
}

void add_push_and_verify_install(CommandBuilder& root, Cli& cli) {
  CommandBuilder push = root.group(
      "push", about_with_more("v0.1.12 PR3 G4 (Bucket 2.6) \u2014 push pipeline subcommands",
                              "An operator and LLM helper for the push auto-configuration flow. Today it offers "
                              "generate-proof-code; the daemon's /v1/push/auto_register endpoint then validates "
                              "and consumes the code when a hook posts it."));
  // Takes no arguments, so no field is bound. The one-line output promised here rests on
  // `run_push_generate_proof_code`, which sends its explanatory note to stderr; moving that note
  // to stdout would break callers that pipe the code.
  push.command("generate-proof-code",
               about_with_more("Generate an OOB proof code (`TR-PUSH-XXXXXX`) for the `tavrel_push_register_auto` "
                               "flow",
                               "The code is printed on standard output as one line with no other prose, so that it "
                               "can be piped or copied verbatim. It lives in the memory of this process for 5 "
                               "minutes and is consumed by the first valid POST to /v1/push/auto_register."));

  // Scripts rely on the exit rule stated here: status 0 does not mean that the token matched, so
  // they have to read `verified` from the JSON.
  const std::string about =
      "Verify a 128-bit install proof token against ~/.tavrel/install-completed-token.txt, which the install "
      "scripts write at the end of a successful install. The comparison takes constant time, and the output is "
      "the JSON object {verified, issued_at, token_age_secs}. Exit status 0 whenever the file exists and parses, "
      "whatever verified says (the JSON tells the outcome); 1 only when the token file is missing or unreadable";
  CommandBuilder verify_install = root.command(
      "verify-install",
      about_with_more(about,
                      "A model cannot fabricate a token: the 128-bit nonce was generated locally at install time and "
                      "its file is restricted to the owner (mode 0600 on Unix, a restricted access list on "
                      "Windows). The summary of the machine install points to this command as the canonical "
                      "post-install verifier."));
  // The 32 hexadecimal digits carry 4 bits each, which gives the 128 bits named in the help. The
  // form isn't checked at this point; the text is stored as typed.
  verify_install.text("token", cli.verify_install_token, "TOKEN",
                      "The TR-INSTALL-<32hex> token to verify against the on-disk file");
}

}  // namespace

// The one entry point of this group of commands. Some helpers get the whole `cli` because they
// bind fields directly on it, the others only their own options struct. CLI11 lists subcommands in
// the order in which they were added, so the order of these calls shows in the help but has no
// effect on parsing.
void add_operator_commands(CommandBuilder& root, Cli& cli) {
  add_setup_helper_and_openclaw(root, cli);
  add_debug(root, cli);
  add_install(root, cli.install);
  add_profiles(root, cli.profiles);
  add_reset(root, cli.reset);
  add_migrate_identity(root, cli.migrate_identity);
  add_push_and_verify_install(root, cli);
}

}  // namespace tavrel::zizaru
