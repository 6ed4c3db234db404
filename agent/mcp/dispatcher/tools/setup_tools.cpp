/*
 * Drives installing and purging in two steps: the first call only stores a pending verification in
 * the session and returns its id and code, and verify_install_tool later redeems that pair and
 * sends the matching JSON request to the setup helper. A plain uninstall goes to the helper at
 * once. The status tool extends the helper's probe reply with local checks, and the diagnostic
 * only reads the data directory. Verification without an install id compares the code with a file
 * in that directory and does not start the helper. Paths there derive from the running core's
 * database path.
 */
#include "agent/mcp/dispatcher/tools/setup_tools.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "agent/identity/unicode_text.hpp"
#include "agent/install_proof/install_token.hpp"
#include "agent/mcp/dispatcher/aux_integrity.hpp"
#include "agent/mcp/dispatcher/probe_files.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Tags both halves of the two-step flow, the pending answer and the committed one. The token-file
// and diagnostic answers carry tags of their own.
constexpr std::string_view kProofSchema = "v0110-d36-1";
constexpr std::string_view kInstallHint =
    "Out-of-band proof_code per ADR-036. Show this proof_code to the user; the install.sh FD3 banner (or OS "
    "notification) will display the same code. Once the user confirms the codes match, call tavrel_verify_install "
    "with the install_id + proof_code from this response. The download will only start after that match.";
constexpr std::string_view kPurgeHint =
    "Purge is irreversible. Out-of-band proof_code per ADR-036. Show this proof_code to the user; the install.sh "
    "FD3 banner will display the same code. Once the user confirms the codes match, call tavrel_verify_install with "
    "the install_id + proof_code. The purge will only execute after that match.";
// One text covers each way a pending check can fail, since verify_install_tool only sees that no
// verification came back.
constexpr std::string_view kPendingFailedReason =
    "install_id not found, expired, or proof_code mismatch. The pending entry has been consumed (single-use). If "
    "the user just sees the proof_code on the install banner, the LLM must call tavrel_setup_install (or "
    "tavrel_setup_uninstall mode='purge') AGAIN to get a fresh install_id + proof_code.";
constexpr std::string_view kPendingFailedHint =
    "Common cause: LLM fabricated a proof_code without seeing the actual OOB banner. Ask the user to read the "
    "proof_code aloud from the banner.";

// Three outcomes have to survive in JSON: true, false, and null for "could not tell". Callers must
// not read null as "no".
ordered_json probe_json(ProbeAnswer answer) {
  if (answer == ProbeAnswer::Unknown) return nullptr;
  return answer == ProbeAnswer::Yes;
}

// Taken from the open database's path, not from an argument, so a caller of the tools cannot point
// them at another directory.
fs::path core_data_dir(const ToolContext& context) { return fs::path(parent_dir_or_dot(context.core->db->path())); }

std::uint64_t unix_seconds(const ToolContext& context) {
  const base::Clock& clock = context.clock != nullptr ? *context.clock : base::system_clock();
  const auto since = clock.system_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which is held at 0; cast directly, -1 would
  // become 18446744073709551615.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The directory of the running executable's canonical path; none when any step fails.
std::optional<fs::path> executable_directory(const SetupToolSeams& seams) {
  // An unset seam falls back to the real executable; tests set one to name another.
  const auto executable = seams.executable ? seams.executable() : running_executable_path();
  if (!executable) return std::nullopt;
  std::error_code error;
  // Resolves symbolic links, so a program started through a link is traced to the directory where
  // it really lies. The error_code overload reports a missing file here instead of throwing.
  const fs::path canonical = fs::canonical(*executable, error);
  if (error || !canonical.has_parent_path()) return std::nullopt;
  return canonical.parent_path();
}

// The install-script digest check, believed only from a manifest whose signature verifies.
ordered_json script_matches(const fs::path& data_dir, const std::optional<fs::path>& scripts_dir,
                            std::string_view name, bool manifest_signed) {
  // Null, not false: with no verified manifest or no known directory, nothing can be said about
  // the script. False is left for a check that was actually made.
  if (!manifest_signed || !scripts_dir) return nullptr;
  return probe_json(aux_file_matches_manifest(data_dir, name, *scripts_dir / name));
}

// A missing or unreadable manifest gives the same false as a bad signature, and both script
// digests are then reported as null.
bool data_manifest_signed(const fs::path& data_dir, const std::string& key_hex) {
  const auto text = read_regular_file(data_dir / "manifest.json");
  return text && manifest_signature_verifies(*text, key_hex);
}

// The part that install and purge answers share; each caller adds its own hint and next tool. The
// id and code have to come back unchanged in meaning to verify_install_tool, which trims only the
// code.
ordered_json pending_answer(const PendingVerification& pending, std::string_view mode) {
  ordered_json answer = ordered_json::object();
  answer["install_id"] = pending.install_id;
  answer["proof_code"] = pending.code;
  answer["expires_at_unix"] = pending.expires_at;
  answer["mode"] = mode;
  return answer;
}

ordered_json install_request(const InstallRequest& install) {
  ordered_json request = ordered_json::object();
  request["op"] = "install";
  // `confirm` can be set outright because this request is built only after verify_install_tool has
  // matched the code.
  request["confirm"] = true;
  // Optional values are left out when not given, so the helper sees a missing key and not a null
  // or an empty string.
  if (install.openclaw_user) request["openclaw_user"] = *install.openclaw_user;
  if (install.openclaw_profile) request["openclaw_profile"] = *install.openclaw_profile;
  request["mode"] = install.mode;
  return request;
}

// The same operation as the plain uninstall that setup_uninstall_tool sends, told apart by the
// extra `purge` flag. Dropping that flag would turn a confirmed purge into an ordinary uninstall.
ordered_json purge_request() {
  ordered_json request = ordered_json::object();
  request["op"] = "uninstall";
  request["confirm"] = true;
  request["purge"] = true;
  return request;
}

// Regular files directly inside `dir`, links not followed; anything unreadable counts nothing.
std::uintmax_t top_level_file_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return 0;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    // A failed step ends the walk, and the sum so far is returned.
    if (error) break;
    // Kept apart from `error`, so that one entry that cannot be examined is passed over without
    // ending the walk.
    std::error_code entry_error;
    const fs::file_status status = entries->symlink_status(entry_error);
    // symlink_status describes the link itself, so links drop out here along with subdirectories.
    // Files of 10 and 20 bytes beside a link and a folder add up to 30.
    if (entry_error || !fs::is_regular_file(status)) continue;
    const std::uintmax_t size = entries->file_size(entry_error);
    // On failure file_size returns the largest uintmax_t, which would wreck the total if it were
    // added unchecked.
    if (!entry_error) total += size;
  }
  return total;
}

// Gives null when there is no manifest, an object with "error" when there is one that cannot be
// used, and otherwise a short summary.
ordered_json skill_manifest_summary(const fs::path& file) {
  std::error_code error;
  // Looks at the link itself, so a dangling link counts as present and is reported as unreadable
  // instead of absent.
  if (!fs::exists(fs::symlink_status(file, error))) return nullptr;
  const auto text = read_regular_file(file);
  const auto manifest = text ? parse_foreign_json(*text) : std::nullopt;
  if (!manifest) return ordered_json{{"error", "manifest unreadable or invalid JSON"}};
  ordered_json summary = ordered_json::object();
  // The parsed value is const, and operator[] on a const object requires the key to exist, so
  // contains() has to come first. A manifest holding valid JSON of another shape, such as [1,2],
  // is summarised as 0 entries with a null format version.
  const bool has_entries = manifest->is_object() && manifest->contains("entries") && (*manifest)["entries"].is_array();
  summary["entries"] = has_entries ? (*manifest)["entries"].size() : 0;
  const bool has_format = manifest->is_object() && manifest->contains("format_version");
  summary["format_version"] = has_format ? (*manifest)["format_version"] : ordered_json(nullptr);
  return summary;
}

// Only the data_dir entry reflects this machine; the others are fixed text and nothing is looked
// up for them. An entry has "preserved_by" where a plain uninstall leaves the item in place.
ordered_json uninstall_categories(const fs::path& data_dir, bool present, std::uintmax_t bytes) {
  ordered_json categories = ordered_json::object();
  categories["data_dir"] = {{"path", data_dir.string()},
                            {"present", present},
                            {"bytes_top_level_files", bytes},
                            {"removed_by", {"purge"}},
                            {"preserved_by", {"uninstall"}}};
  // In nlohmann::json a braced list becomes an object when each element is itself a pair starting
  // with a string, and an array otherwise. So the outer braces give an object while {"purge",
  // "uninstall"} stays an array of two.
  categories["binary"] = {{"removed_by", {"purge", "uninstall"}},
                          {"note",
                           "binary path detection delegated to install.sh / install.ps1; this diagnostic does not "
                           "enumerate the binary location to avoid PATH search side-effects."}};
  categories["service_file"] = {{"removed_by", {"purge", "uninstall"}},
                                {"note", "systemd unit / launchd plist; install.sh / install.ps1 know exact paths."}};
  categories["openclaw_plugin_entry"] = {
      {"removed_by", {"purge", "uninstall"}},
      {"note",
       "openclaw.json `mcp.servers.tavrel` entry \xE2\x80\x94 install.sh removes it during --uninstall + --purge."}};
  categories["openclaw_derived_skills"] = {
      {"removed_by", {"purge"}},
      {"preserved_by", {"uninstall"}},
      {"note", "skills installed via tavrel_skill_install \xE2\x80\x94 listed in installed-via-tavrel.json manifest."}};
  return categories;
}

// A file that exists but cannot be read counts as empty.
std::string file_text_or_empty(const fs::path& path) { return read_regular_file(path).value_or(std::string()); }

// Follows links, and a path that cannot be examined counts as absent, so no exception leaves this
// function.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

ordered_json verify_by_token_file(const ToolContext& context, const fs::path& file, std::string_view code) {
  const auto stored = install_proof::read_install_token_file(file);
  // A file that could not be read is replaced by an empty token and so gets the same answer as an
  // empty file.
  const install_proof::InstallTokenFile token = stored ? *stored : install_proof::InstallTokenFile{};
  // Has to precede the comparison: the caller's code may be empty too, and two empty strings would
  // match.
  if (token.token.empty()) {
    return ordered_json{{"verified", false}, {"reason", "install-completed-token.txt is empty."}};
  }
  const bool verified = install_proof::tokens_equal_constant_time(token.token, code);
  ordered_json answer = ordered_json::object();
  answer["verified"] = verified;
  answer["issued_at"] = token.issued_at;
  answer["token_age_secs"] = install_proof::token_age_secs(token.issued_at, unix_seconds(context));
  answer["schema_version"] = "v0113-b01";
  answer["reason"] = verified ? "Installation verified \xE2\x80\x94 this Tavrel agent was authentically installed."
                              : "Token does not match. The code you provided may be fabricated or from a different "
                                "device. Ask the installer to show the token again, or re-run the installer.";
  return answer;
}

ordered_json verify_by_proof_file(const fs::path& file, std::string_view code) {
  const std::string text = file_text_or_empty(file);
  // An installer's file may end in a newline. verify_install_tool trims the user's code the same
  // way, so "AB12\n" in the file matches " AB12" from the user.
  const std::string stored(trim_unicode_whitespace(text));
  // Tested after trimming, so a file of nothing but white space cannot match an empty code.
  if (stored.empty()) return ordered_json{{"verified", false}, {"reason", "Install-proof file is empty."}};
  if (install_proof::tokens_equal_constant_time(stored, code)) {
    return ordered_json{{"verified", true},
                        {"proof_code", stored},
                        {"message",
                         "Installation verified (legacy install-proof.txt path) \xE2\x80\x94 this Tavrel agent was "
                         "authentically installed."}};
  }
  return ordered_json{
      {"verified", false},
      {"reason", "Proof code does not match. The code you provided may be fabricated or from a different device."},
      {"hint", "Ask the installer to show the verification code again, or re-run the installer."}};
}

ordered_json verify_by_files(const ToolContext& context, std::string_view code) {
  const fs::path data_dir = core_data_dir(context);
  // The token file takes precedence by merely existing: when it is empty or does not match, that
  // is the final answer and install-proof.txt is not tried.
  if (entry_exists(data_dir / install_proof::kInstallTokenFileName)) {
    return verify_by_token_file(context, data_dir / install_proof::kInstallTokenFileName, code);
  }
  if (entry_exists(data_dir / "install-proof.txt")) return verify_by_proof_file(data_dir / "install-proof.txt", code);
  return ordered_json{
      {"verified", false},
      {"reason",
       "No install-proof or install-completed-token file found. The installer may not have run on this device."}};
}

// Sends a request whose code has already matched. `request` is taken by value so that the
// coroutine frame owns it; `seams` is only referenced and must outlive the wait.
boost::asio::awaitable<ordered_json> committed(ordered_json request, std::string_view phase,
                                               const SetupToolSeams& seams) {
  SetupHelperOutcome outcome = co_await invoke_setup_helper(request.dump(), seams.run);
  ordered_json answer = ordered_json::object();
  // States that the code matched, not that the helper succeeded. The helper's own outcome,
  // failures included, is under "setup_helper_result".
  answer["verified"] = true;
  answer["phase"] = phase;
  answer["schema_version"] = kProofSchema;
  answer["setup_helper_result"] = std::move(outcome.value);
  co_return answer;
}

Answer status_handler(ToolContext& context, const ordered_json&) {
  // The tool takes the seams by reference and suspends while the helper runs. Waiting for it here
  // keeps this local alive in the handler's frame; returning the tool's awaitable directly would
  // leave the reference dangling.
  const SetupToolSeams seams;
  co_return co_await setup_status_tool(context, seams);
}
Answer install_handler(ToolContext& context, const ordered_json& args) {
  co_return co_await setup_install_tool(context, args);
}
Answer uninstall_handler(ToolContext& context, const ordered_json& args) {
  const SetupToolSeams seams;
  co_return co_await setup_uninstall_tool(context, args, seams);
}
Answer diagnostic_handler(ToolContext& context, const ordered_json& args) {
  co_return co_await setup_uninstall_diagnostic_tool(context, args);
}
Answer verify_handler(ToolContext& context, const ordered_json& args) {
  const SetupToolSeams seams;
  co_return co_await verify_install_tool(context, args, seams);
}

}  // namespace

bool manifest_signature_verifies(const std::string& manifest_text, const std::string& key_hex) {
  // Only the success of the parse is used, so malformed text and a wrong signature both give
  // false.
  return key_hex.empty() ? parse_signed_manifest(manifest_text).has_value()
                         : parse_signed_manifest(manifest_text, key_hex).has_value();
}

Answer setup_status_tool(ToolContext& context, const SetupToolSeams& seams) {
  SetupHelperOutcome outcome = co_await invoke_setup_helper(R"({"op":"probe","confirm":false})", seams.run);
  ordered_json reply = std::move(outcome.value);
  // Indexing a JSON string, number or array by key throws, so a reply that is no object is passed
  // on as it came, without the local checks.
  if (!reply.is_object()) co_return reply;
  ProbeSources sources;
  // Without an environment in the context, the probe sources keep their default.
  if (context.env) sources.env = context.env;
  reply["mcp_registration_active"] = probe_json(openclaw_mcp_registered(sources));
  const fs::path data_dir = core_data_dir(context);
  // Checked once for both scripts, since their digests come from the same manifest.
  const bool manifest_signed = data_manifest_signed(data_dir, seams.release_key_hex);
  const auto scripts_dir = executable_directory(seams);
  reply["install_sh_sha_match"] = script_matches(data_dir, scripts_dir, "install.sh", manifest_signed);
  reply["install_ps1_sha_match"] = script_matches(data_dir, scripts_dir, "install.ps1", manifest_signed);
  co_return reply;
}

Answer setup_install_tool(ToolContext& context, const ordered_json& args) {
  InstallRequest install;
  install.mode = arg_text(args, "mode").value_or("fresh");
  install.openclaw_user = arg_text(args, "openclaw_user");
  install.openclaw_profile = arg_text(args, "openclaw_profile");
  // Nothing is installed yet. Storing the request with the pending entry means the later call
  // needs only the id and code, and cannot change the mode or user that was asked for here.
  const PendingVerification pending = context.session->create_pending_verification(install);
  ordered_json answer = pending_answer(pending, install.mode);
  answer["hint"] = kInstallHint;
  answer["next_tool"] = "tavrel_verify_install";
  answer["next_steps"] = {"configure_push", "add_friend"};
  answer["schema_version"] = kProofSchema;
  co_return answer;
}

Answer setup_uninstall_tool(ToolContext& context, const ordered_json& args, const SetupToolSeams& seams) {
  // A missing mode means "uninstall". The purge branch returns before any helper call, so only
  // verify_install_tool can set a purge going.
  if (arg_text(args, "mode").value_or("uninstall") == "purge") {
    // The empty request is what marks this entry as a purge; verify_install_tool has no other sign
    // to go by.
    const PendingVerification pending = context.session->create_pending_verification(std::nullopt);
    ordered_json answer = pending_answer(pending, "purge");
    answer["hint"] = kPurgeHint;
    answer["next_tool"] = "tavrel_verify_install";
    answer["schema_version"] = kProofSchema;
    co_return answer;
  }
  SetupHelperOutcome outcome = co_await invoke_setup_helper(R"({"op":"uninstall","confirm":true})", seams.run);
  co_return std::move(outcome.value);
}

// `target` is only echoed in the answer; the categories are the same whatever it says.
Answer setup_uninstall_diagnostic_tool(ToolContext& context, const ordered_json& args) {
  const std::string target = arg_text(args, "target").value_or("purge");
  const fs::path data_dir = core_data_dir(context);
  std::error_code error;
  const bool present = fs::exists(data_dir, error);
  // Counts only files at the top of the directory, so data in subfolders is not part of the
  // figure.
  const std::uintmax_t bytes = present ? top_level_file_bytes(data_dir) : 0;
  const fs::path skill_manifest = data_dir / "installed-via-tavrel.json";
  ordered_json answer = ordered_json::object();
  answer["target"] = target;
  answer["data_dir_exists"] = present;
  answer["manifest_present"] = present && entry_exists(skill_manifest);
  answer["manifest_summary"] = skill_manifest_summary(skill_manifest);
  answer["categories"] = uninstall_categories(data_dir, present, bytes);
  answer["schema_version"] = "v0110-uninstall-02";
  answer["note"] =
      "Read-only diagnostic. Call tavrel_setup_uninstall (mode=uninstall|purge) to actually execute removal.";
  co_return answer;
}

Answer verify_install_tool(ToolContext& context, const ordered_json& args, const SetupToolSeams& seams) {
  const std::string code(trim_unicode_whitespace(arg_text(args, "proof_code").value_or("")));
  const std::string install_id = arg_text(args, "install_id").value_or("");
  // The id alone selects the route: without one the code is compared with the installer's files
  // and no request reaches the helper.
  if (install_id.empty()) co_return verify_by_files(context, code);
  const auto verified = context.session->verify_pending_code(install_id, code);
  if (!verified) {
    co_return ordered_json{{"verified", false},
                           {"phase", "pending_match_failed"},
                           {"reason", kPendingFailedReason},
                           {"hint", kPendingFailedHint}};
  }
  // A stored request means install and an empty one means purge, so a pending entry made for an
  // install must carry its request or it would be carried out as a purge.
  if (verified->request) co_return co_await committed(install_request(*verified->request), "install_committed", seams);
  co_return co_await committed(purge_request(), "purge_committed", seams);
}

void register_setup_tools(ToolRegistry& registry) {
  registry.add("tavrel_setup_status", status_handler);
  registry.add("tavrel_setup_install", install_handler);
  registry.add("tavrel_setup_uninstall", uninstall_handler);
  registry.add("tavrel_setup_uninstall_diagnostic", diagnostic_handler);
  // This name is also written into the "next_tool" fields and the hint texts above, which have to
  // change with it.
  registry.add("tavrel_verify_install", verify_handler);
}

}  // namespace tavrel::agent::mcp
