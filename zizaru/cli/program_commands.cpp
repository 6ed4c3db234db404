// The commands of the daemon, of the hosts and their installers, the operator's queries of the
// daemon, the intent router's test entry and the key and signature tools.
#include "zizaru/cli/command_tree.hpp"

namespace tavrel::zizaru {
namespace {

// Each option is bound to a field of o that is filled in when the command line is parsed, after
// this function has returned, so o must outlive the parse. The help texts state figures such as
// retention days and restart delays that nothing here enforces; change them together with the
// behaviour they describe.
void add_serve(CommandBuilder& root, ServeOptions& o) {
  CommandBuilder serve = root.command("serve", {"Run as background daemon (IPC + Relay + Notifications)", {}});
  serve.flag("--accept-intro", o.accept_intro, "Accept SenderIntro from unknown senders (Feedback Agent mode)");
  // Rotation adds its day suffix to the given path, so /var/log/z.log leads to
  // /var/log/z.log.YYYY-MM-DD in the same directory.
  serve.path("--log-file", o.log_file, "LOG_FILE",
             "Also write the structured log to this file, besides standard error. It rotates daily as "
             "<path>.YYYY-MM-DD and the last 7 days are kept; without the option only standard error is written");
  // The accepted form includes user:pass, so o.relay_proxy may hold a password.
  serve.text("--relay-proxy", o.relay_proxy, "RELAY_PROXY",
             "Explicit HTTP proxy URL, http://[user:pass@]host:port, for the relay's secure WebSocket and the "
             "upgrade check. It takes precedence over HTTPS_PROXY, WSS_PROXY and ALL_PROXY; a proxy reached over "
             "TLS is not supported");
  serve.flag("--disable-direct-relay", o.disable_direct_relay,
             "Refuse to start when no proxy can be resolved for the relay client, for hosts that must go through a "
             "proxy, where a silent direct connection would show the relay the host's address");
  // By these figures, a daemon that fails at once on every start ends at about 0, 1, 3, 7 and 15
  // seconds. That is five ends within 60 seconds, so the loop stops there. The waits of 16 seconds
  // and more are reached only when some runs last longer in between.
  serve.flag("--watchdog", o.watchdog,
             "Run the daemon inside a restart loop: after an end with an error it starts again after 1, 2, 4, 8, "
             "16, 32, then 60 seconds, and 5 such ends within 60 seconds stop it (crash loop detected). For hosts "
             "without a service manager, such as containers; under systemd the unit's restart on failure serves");
  // This flag and --enable-named-pipe-ipc fill separate fields, and nothing here forbids giving
  // both. By the help text this one then prevails and the pipe server stays off. The longer text
  // repeats the short one as its first sentence, so edit the two together.
  serve.flag("--force-tcp-ipc", o.force_tcp_ipc, "v0.1.9 P1-2 diagnostic: force TCP IPC even on Windows",
             "v0.1.9 P1-2 diagnostic: force TCP IPC even on Windows.\n\n"
             "On Windows the IPC default is TCP on 127.0.0.1:7179 with the bearer token from "
             "$TAVREL_DATA_DIR/ipc-token, which consumers use the same way on Windows and, as the fallback of the "
             "Unix-domain socket, on Unix, because HTTP over a named pipe broke the HTTP clients of some hosts. The "
             "flag is therefore redundant on Windows and remains for diagnostics. It (or "
             "TAVREL_DISABLE_NAMED_PIPE_IPC=1) suppresses the named-pipe server even when that was opted back in; "
             "--enable-named-pipe-ipc or TAVREL_ENABLE_NAMED_PIPE_IPC=1 opts back in.");
  serve.flag("--enable-named-pipe-ipc", o.enable_named_pipe_ipc,
             "Opt back into the named-pipe IPC transport on Windows, where the default is TCP with a token; the "
             "same as TAVREL_ENABLE_NAMED_PIPE_IPC=1. No effect on Unix, where the Unix-domain socket is and stays "
             "the primary transport. A knob for diagnostics by power users");
  // The id is only stored here. An unregistered one passes this step and is refused later by
  // plan_activation, which looks it up in the registry.
  serve.text("--profile", o.profile, "ID",
             "Id of a registered profile to run this daemon under (register it first with `tavrel-zizaru "
             "profiles register --profile <id>`)",
             "Id of a registered profile to run this daemon under (register it first with `tavrel-zizaru "
             "profiles register --profile <id>`).\n\n"
             "The record's data_dir then governs the whole process: the IPC socket, agent.db, the install proof "
             "and the key store live in ~/.tavrel/profiles/<id>/ for an independent profile, or in the record's "
             "stored path for a shared or custom-directory record. TAVREL_DATA_DIR is ignored, and one warning "
             "line reports when it disagrees.");
  // The index is cast straight to the enum, so profile_mode_choices() must list its entries in the
  // order of ProfileMode's values, starting at 0; reordering one side alone would select the wrong
  // mode. The callback runs after add_serve has returned. Its capture stays valid because o is
  // itself a reference to the caller's ServeOptions. The rule that --profile must accompany this
  // option is enforced by plan_activation, not by a dependency declared here.
  serve.choice(
      "--profile-mode", "MODE", profile_mode_choices(),
      [&o](std::size_t i) { o.profile_mode = static_cast<ProfileMode>(i); },
      "The mode that the record named by --profile must have. The registered record's mode is authoritative and "
      "this value must equal it exactly; a mismatch fails closed, so that one invocation cannot cross between the "
      "independent and the shared key store by accident. Refused without --profile");
}

// Commands that take no options are registered without keeping the returned builder; the others
// keep it to attach their options.
void add_host_commands(CommandBuilder& root, Cli& cli) {
  root.command("mcp-server", {"Run as MCP server (stdin/stdout JSON-RPC, for Claude Desktop etc.)", {}});
  CommandBuilder hook = root.command(
      "claude-code-hook",
      {"Claude Code hook helper: drain Tavrel unread jsonl context and clear read snapshots", {}});
  // The default path appears only in the help text and is not set by this call, so a change of
  // default has to be made here as well as where it is applied.
  hook.path("--jsonl", cli.hook_jsonl, "JSONL", "Override the jsonl inbox path. Defaults to ~/.claude/tavrel-inbox.jsonl");

  root.command("status",
               {"Print a one-shot status of the daemon (readiness, onboarding, IPC, relay connection and contact "
                "count) and exit.\n\n"
                "Unlike `serve` it does not start the daemon: it asks the running daemon over IPC. Exit status: 0 "
                "when the daemon runs and is healthy, 1 when it does not run, 2 when it runs but is degraded.",
                {}});
  // Status 0 means that the repair was started, not that the relay accepted the new token. A
  // script that needs the result has to ask again, for example with the status command.
  root.command("repair-relay-auth",
               {"Re-derive the relay authentication token (an HMAC) from the passphrase on disk and the relay's "
                "server_timestamp, and force one reconnect attempt.\n\n"
                "It does what the MCP tool tavrel_repair_relay_auth does, for an operator at a terminal when the "
                "host's chat is itself unhealthy. Exit status: 0 when the repair was started (the next reconnect "
                "derives the token again), 1 when the daemon does not run (run `tavrel-zizaru serve` first), 2 when "
                "the daemon runs but its relay state is not AuthFailed (nothing is done), 3 when the repair was "
                "tried and the state change failed.",
                {}});

  // A missing installation is reported in the document and not by the exit status, so callers must
  // read the JSON. Adapters use this command when the daemon may be down, so making it depend on
  // IPC would defeat the fallback.
  CommandBuilder setup_status = root.command(
      "setup-status",
      {"Write a JSON document that describes the local installation.\n\n"
       "It only reads local files: no IPC to the daemon, no exchange with the relay, no signing service, no "
       "HTTP. Host adapters spawn it as a fallback when the daemon may be down. The document follows the schema "
       "of the result of the MCP tool tavrel_setup_status. Exit status 0 always, whether or not anything is "
       "installed; 1 only when it fails internally (an unreadable file system, for example). It finishes within "
       "one second on a healthy disk.",
       {}});
  setup_status.flag("--json", cli.setup_status_json, "Emit JSON instead of the human-readable form (default: true)",
                    "Emit JSON instead of the human-readable form (default: true).\n\n"
                    "--machine is another name for --json, so that the contract of the installers' machine mode "
                    "(one terminal line of JSON on standard output, narration on standard error) reads naturally "
                    "on this command too; both names set the same value.");
  // Bound to the same field as --json, so either name or both together have the same effect, and
  // code reading the field cannot tell which was given.
  setup_status.flag("--machine", cli.setup_status_json, "Another name for --json")->group("");
}

void add_doctor(CommandBuilder& root, Cli& cli) {
  // Held as a std::string because it is used twice: as the command's first text and as the start
  // of the longer one, where + could not join two plain literals. The exit codes differ from those
  // of the status command: there 1 means that the daemon does not run and 2 that it is degraded,
  // while here 1 is degraded and 2 is not running. A script cannot share one mapping for both.
  const std::string about =
      "Full local diagnostics of the installation.\n\n"
      "It probes the identity, the connection state, the TURN credentials, clock drift, the proxy "
      "configuration, IPC reachability, whether the plugin is loaded, and the executable's SHA-256 against the "
      "manifest, and prints a human-readable summary that ends with a next_action: line, so that the host's "
      "model or the operator can act on it without asking again. Exit status: 0 when healthy, 1 when degraded "
      "(one or more probes failed; the daemon may still run), 2 when the daemon does not run (IPC unreachable).";
  CommandBuilder doctor = root.command(
      "doctor",
      {about, about +
                  "\n\n"
                  "The command is local only: it reads the proxy configuration but sends nothing through a proxy "
                  "(the relay client detects its proxy itself).\n\n"
                  "A read-only SQLite `PRAGMA quick_check` probe catches index corruption such as a row missing "
                  "from idx_contacts_mailbox; with --repair-indexes an operator-only REINDEX repair runs after the "
                  "probe, with a timestamped VACUUM INTO backup taken first as a safety net."});
  // This flag separates a run that only reads from one that writes to the database. The backup
  // comes before REINDEX so that a copy from before the rebuild exists if the rebuild fails.
  doctor.flag("--repair-indexes", cli.doctor_repair_indexes,
              "Operator-only repair: after the read-only probe has found corruption of secondary indexes, take a "
              "timestamped VACUUM INTO backup and run REINDEX to rebuild all secondary indexes. Stop the daemon "
              "first: the repair takes an exclusive SQLite write lock. Without the option doctor only reads");
}

// The key commands form a chain: keygen writes signing-key.seed and signing-key.pub, sign takes
// the seed through -k and produces a .sig, and verify takes that .sig through -s and the public
// key through -p. A change to a file name in keygen must therefore also be made in the help of the
// other two. The route-intent test command is registered here as well.
void add_key_tools(CommandBuilder& root, Cli& cli) {
  CommandBuilder keygen = root.command("keygen", {"Generate an Ed25519 signing keypair for release signing", {}});
  // The default shown is the value cli.keygen.output holds at this moment, so it must be set
  // before the commands are registered; a later change would leave the help showing the old
  // directory. Because a default exists, the option is not marked as required.
  keygen.show_default(keygen.path("-o,--output", cli.keygen.output, "OUTPUT",
                                  "Directory into which the key pair files signing-key.seed and signing-key.pub "
                                  "are written"),
                      cli.keygen.output.string());

  CommandBuilder sign = root.command("sign", {"Sign a file with an Ed25519 private key (produces .sig)", {}});
  sign.path("file", cli.sign.file, "FILE", "File to sign");
  sign.path("-k,--key", cli.sign.key, "KEY", "Path to the signing-key file that keygen writes, signing-key.seed")
      ->required();

  CommandBuilder route = root.command(
      "route-intent", {"Route a user message through the deterministic intent router (for L3 tests)", {}});
  // The message is a single argument, so text with spaces has to be quoted in the shell.
  route.text("message", cli.route_message, "MESSAGE", "The user message to route");

  CommandBuilder verify = root.command("verify", {"Verify a file's .sig against an Ed25519 public key", {}});
  verify.path("file", cli.verify.file, "FILE", "File to verify");
  // The signature path is asked for and not derived from FILE, so the two files may have unrelated
  // names or directories.
  verify.path("-s,--sig", cli.verify.sig, "SIG", "Path to .sig file")->required();
  verify.path("-p,--pubkey", cli.verify.pubkey, "PUBKEY", "Path to signing-key.pub")->required();

  // The signature is inside the manifest, so unlike verify this command has no --sig option. The
  // install script relies on the exit status, so a failed check must stay nonzero.
  CommandBuilder manifest = root.command(
      "verify-manifest",
      {"Verify the signature embedded in a tavrel.json release manifest.\n\n"
       "The install script runs it before installing, so that a manifest altered in transit stops the "
       "installation (the check of each executable's own .sig file is separate). It prints OK or FAIL and exits "
       "with status 0 when the signature verifies and 1 when it does not. The public key file holds hex text of "
       "either a raw 32-byte key or a 44-byte DER SubjectPublicKeyInfo.",
       {}});
  manifest.path("-m,--manifest", cli.verify_manifest.manifest, "MANIFEST", "Path to the tavrel.json file to verify")
      ->required();
  // In hex text the raw key is 64 digits and the DER form 88. The DER form is the same 32-byte key
  // behind a 12-byte header.
  manifest.path("-p,--pubkey", cli.verify_manifest.pubkey, "PUBKEY",
                "Path to pubkey hex file (32-byte raw OR 44-byte DER SPKI)")
      ->required();
}

}  // namespace

// Registers all commands of this group on root. The options refer to fields of cli, so cli must
// stay alive and in place until parsing is done. Call it once per root, since a second call would
// register the same names again. The helpers do not depend on each other; add_serve receives only
// cli.serve because it fills nothing else.
void add_program_commands(CommandBuilder& root, Cli& cli) {
  add_serve(root, cli.serve);
  add_host_commands(root, cli);
  add_doctor(root, cli);
  add_key_tools(root, cli);
}

}  // namespace tavrel::zizaru
