/*
 * Checks for a newer release and installs it over the running executable. The check reads the
 * identity key from the agent's encrypted database, fetches the signed manifest and evaluates one
 * against the other, comparing the executable's checksum when the version is current. Applying
 * needs a confirmed request; it fetches the manifest again, picks the entry for this build, then
 * downloads, swaps and cleans up. The helpers pass failures upwards as finished HelperResponse
 * values, so the two public operations mostly return the first one they meet. UpgradeSeams carries
 * the replaceable fetch, download, clock and release key.
 */
#include "zizaru/setup_helper/upgrade_ops.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/core/process_once.hpp"
#include "agent/services/upgrade/binary_swap.hpp"
#include "agent/services/upgrade/evaluation.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/site_config.hpp"
#include "agent/storage/database.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/setup_helper/install_context.hpp"

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

// The space after the last escape has to stay: a hex escape takes in the hex digits that follow
// it, and the "c" of "complete" is one.
constexpr const char* kNoIdentityMessage = "No identity found \xE2\x80\x94 complete installation first.";

HelperResponse reply_with(std::string status, std::string message) {
  HelperResponse reply;
  reply.status = std::move(status);
  reply.message = std::move(message);
  return reply;
}

// The identity public key, or the failed reply (with its line on standard error).
struct IdentityKey {
  // Exactly one of the two members is set. Callers must test reply first and may read key only
  // when reply is empty.
  std::optional<std::array<std::uint8_t, 32>> key;
  std::optional<HelperResponse> reply;
};

// Keying reads nothing, so one read proves the key before the identity query.
agent::Result<std::shared_ptr<agent::Database>> open_keyed_read_only(const fs::path& db_path,
                                                                     const crypto::Key32& db_key) {
  auto db = agent::Database::open_read_only(db_path, db_key.span());
  if (!db) return db;
  auto proven = (*db)->with_connection(
      [](agent::Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema"); });
  // An error here is reported as a database that cannot be opened. Without this step a wrong key
  // would first show up in the identity query, where it would pass for a missing identity.
  if (!proven) return agent::fail(std::move(proven).error());
  return db;
}

// The two texts are separate because a database failure is worded differently in each place:
// "cannot open DB" in the line, "cannot open database" in the reply.
IdentityKey check_failure(const std::string& line_cause, const std::string& reply_text) {
  std::fprintf(stderr, "[setup-helper] upgrade_check: %s\n", line_cause.c_str());
  return {std::nullopt, HelperResponse::failed(reply_text)};
}

IdentityKey read_identity_key(const fs::path& data_dir) {
  // The check only reads: a missing agent is reported, never set up, and the database is opened
  // read-only (no schema brought up to date, no file created).
  auto keystore = open_existing_keystore(data_dir, agent::keystore_independent_policy());
  if (!keystore) {
    const std::string cause = "cannot init keystore: " + keystore.error();
    return check_failure(cause, cause);
  }
  auto master = (*keystore)->load_master_key();
  if (!master) {
    const std::string cause = master.error().display();
    return check_failure("cannot get master key: " + cause, "cannot get master key: " + cause);
  }
  // The database key is derived from the master key, so the keystore has to be read before the
  // database can be opened.
  const crypto::Key32 db_key = agent::derive_db_key(master->span());
  auto db = open_keyed_read_only(data_dir / "agent.db", db_key);
  if (!db) {
    const std::string cause = db.error().display();
    return check_failure("cannot open DB: " + cause, "cannot open database: " + cause);
  }
  auto pubkey = (*db)->with_connection([](agent::Connection& c) {
    return c.query_value<agent::Blob>("SELECT pubkey FROM identity WHERE id = 1");
  });
  // A failed query, a missing row and a key of the wrong length all end in the same reply. The
  // length test also protects the copy below, which writes into an array of exactly 32 bytes.
  if (!pubkey || !*pubkey || (*pubkey)->size() != 32) {
    return {std::nullopt, reply_with("identity_not_ready", kNoIdentityMessage)};
  }
  std::array<std::uint8_t, 32> key{};
  std::copy((*pubkey)->begin(), (*pubkey)->end(), key.begin());
  return {key, std::nullopt};
}

// Fetched and verified manifest bytes, or the failed reply.
struct SignedManifest {
  std::string bytes;
  agent::UpgradeManifest manifest;
};
// The raw bytes are returned beside the parsed manifest because executable_differs hands them to
// the checksum check. An empty release_key_hex selects the overload that takes no key. The
// prefixes "network: " and "manifest: " tell the caller which step failed.
base::Expected<SignedManifest, HelperResponse> fetch_signed_manifest(const UpgradeSeams& seams) {
  auto bytes = fetch_release_manifest_blocking(seams.fetch);
  if (!bytes) return base::unexpected(HelperResponse::failed("network: " + bytes.error()));
  auto manifest = seams.release_key_hex.empty() ? agent::parse_signed_manifest(*bytes)
                                                : agent::parse_signed_manifest(*bytes, seams.release_key_hex);
  if (!manifest) return base::unexpected(HelperResponse::failed("manifest: " + manifest.error().display()));
  return SignedManifest{std::move(*bytes), std::move(*manifest)};
}

// The running executable matches the manifest: a failed check counts as a match (it fails open).
bool executable_differs(const SetupPaths& paths, const fs::path& data_dir, const std::string& manifest_bytes) {
  const auto executable = paths.current_exe();
  if (!executable) return false;
  const auto context = load_install_context(data_dir);
  const std::optional<std::string> target = context ? context->installed_target : std::nullopt;
  const auto matches = agent::check_binary_checksum_of(*executable, manifest_bytes, target, agent::kReleaseTargets);
  // The outer test asks whether the check could be made, the inner one what it found. Only a
  // completed check that found a difference gives true, so an error never leads to a mismatch
  // reply.
  return matches && !*matches;
}

// The pointer refers into the given object, so that object must outlive it. Null covers a value
// that is no object, a missing member and a member that is not a string.
const nlohmann::json* text_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// Records this build's target in the install context, when there is one; a failed save is ignored.
void record_installed_target(const fs::path& data_dir, const SetupPaths& paths) {
  // Loading the context and changing one field keeps its other contents; without a context none is
  // created.
  auto context = load_install_context(data_dir);
  if (!context) return;
  context->installed_target = std::string(agent::kReleaseTargets[0]);
  (void)save_install_context(std::move(*context), paths.env);
}

// An unknown executable path becomes an AgentError, so the caller can treat it like a failed swap
// and put "install: " before either.
agent::Result<void> install_over_running(const fs::path& downloaded, const fs::path& data_dir,
                                         const SetupPaths& paths) {
  const auto executable = paths.current_exe();
  if (!executable) {
    return agent::fail(
        agent::AgentError(agent::AgentErrorKind::kUpgrade, "cannot determine current exe: " + executable.error()));
  }
  return agent::install_upgrade_over(*executable, downloaded, data_dir);
}

// Downloads `entry`, swaps it in and removes the downloaded file in either outcome.
std::optional<HelperResponse> download_and_install(const ReleaseEntry& entry, const fs::path& data_dir,
                                                   const SetupPaths& paths, const UpgradeSeams& seams) {
  // Without a clock in the seams the system clock is used.
  const base::Clock& clock = seams.clock != nullptr ? *seams.clock : base::system_clock();
  auto downloaded = agent::download_release(entry.url, entry.sha256, data_dir, clock, seams.download);
  if (!downloaded) return HelperResponse::failed("download: " + downloaded.error().display());
  // The outcome is kept while the file is removed, so the download does not stay behind after a
  // failed swap, and an error in the removal cannot hide the result of the installation.
  const agent::Result<void> installed = install_over_running(*downloaded, data_dir, paths);
  std::error_code ignored;
  fs::remove(*downloaded, ignored);
  if (!installed) return HelperResponse::failed("install: " + installed.error().display());
  return std::nullopt;
}

}  // namespace

std::optional<ReleaseEntry> release_entry_for_build(const nlohmann::json& download_urls) {
  if (!download_urls.is_object()) return std::nullopt;
  // The order of kReleaseTargets is the order of preference. A target whose entry is missing, has
  // no "zizaru" member or lacks a text url or sha256 is passed over, so an incomplete first entry
  // still lets a complete second one be chosen.
  for (const std::string_view target : agent::kReleaseTargets) {
    const auto found = download_urls.find(std::string(target));
    if (found == download_urls.end() || !found->is_object()) continue;
    const auto zizaru = found->find("zizaru");
    if (zizaru == found->end()) continue;
    const nlohmann::json* url = text_member(*zizaru, "url");
    const nlohmann::json* sha256 = text_member(*zizaru, "sha256");
    if (url != nullptr && sha256 != nullptr) return ReleaseEntry{url->get<std::string>(), sha256->get<std::string>()};
  }
  return std::nullopt;
}

std::string no_release_entry_message() {
  // With the targets a and b the text becomes: no download entry for targets ["a", "b"] in
  // manifest.
  std::string targets = "[";
  for (std::size_t i = 0; i < agent::kReleaseTargets.size(); ++i) {
    if (i > 0) targets += ", ";
    targets += "\"" + std::string(agent::kReleaseTargets[i]) + "\"";
  }
  return "no download entry for targets " + targets + "] in manifest";
}

HelperResponse helper_upgrade_check(const SetupPaths& paths, const UpgradeSeams& seams) {
  const fs::path data_dir = helper_data_dir(paths);
  IdentityKey identity = read_identity_key(data_dir);
  // The identity is settled before the manifest is fetched, so a machine without a finished
  // installation gets its reply without any network access. Past this line identity.key is known
  // to be set.
  if (identity.reply) return std::move(*identity.reply);
  auto signed_manifest = fetch_signed_manifest(seams);
  if (!signed_manifest) return std::move(signed_manifest.error());
  const agent::UpgradeCheckResult result = agent::evaluate_manifest(signed_manifest->manifest, *identity.key);
  HelperResponse reply;
  // The checksum is compared only when the version is already current. A differing file then gives
  // "binary_checksum_mismatch"; when an update is available, the executable is not examined.
  if (!result.up_to_date) {
    reply.status = "update_available";
  } else {
    reply.status = executable_differs(paths, data_dir, signed_manifest->bytes) ? "binary_checksum_mismatch"
                                                                               : "up_to_date";
  }
  reply.current_version = result.current_version;
  reply.target_version = result.latest_version;
  reply.upgrade_check_result = result;
  return reply;
}

HelperResponse helper_upgrade_apply(const HelperRequest& request, const SetupPaths& paths, const UpgradeSeams& seams) {
  // This comes before the fetch, so an unconfirmed request neither reaches the network nor changes
  // a file.
  if (!request.confirm) return reply_with("requires_confirmation", "Confirm to upgrade Tavrel.");
  // Both members are needed for this route. A request with just a url or just a sha256 is handled
  // as if it had neither, and the manifest's own entry is used.
  const bool request_route = request.url.has_value() && request.sha256.has_value();
  auto signed_manifest = fetch_signed_manifest(seams);
  if (!signed_manifest) return std::move(signed_manifest.error());
  const std::string& latest = signed_manifest->manifest.latest_version;
  // The manifest offers a single version, so another one cannot be served. With url and sha256
  // given, the version is not compared; the sha256 comparison below decides instead.
  if (!request_route && request.version && *request.version != latest) {
    HelperResponse refused =
        HelperResponse::failed("requested version " + *request.version + " not available (latest: " + latest + ")");
    refused.code = "version_not_available";
    return refused;
  }
  std::optional<ReleaseEntry> entry = release_entry_for_build(signed_manifest->manifest.download_urls);
  if (!entry) return HelperResponse::failed(no_release_entry_message());
  if (request_route) {
    // The request may say where to fetch the release from, never which release it is.
    if (*request.sha256 != entry->sha256) {
      return HelperResponse::failed("requested sha256 does not match the signed manifest entry");
    }
    entry->url = *request.url;
  }
  const fs::path data_dir = helper_data_dir(paths);
  if (auto failed = download_and_install(*entry, data_dir, paths, seams)) return std::move(*failed);
  // The target is recorded after the swap has succeeded, so a failed upgrade leaves the install
  // context as it was. An installation from a requested url does not touch it either.
  if (!request_route) record_installed_target(data_dir, paths);
  return reply_with("installed", "upgrade installed, restart required");
}

}  // namespace tavrel::zizaru::setup_helper
