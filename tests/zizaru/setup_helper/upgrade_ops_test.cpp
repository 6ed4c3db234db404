// The upgrade check and apply against the test HTTP server: a real SQLCipher data directory, a
// manifest signed with the release test key, real curl for the download, and a stand-in file as the
// "running executable" (the end-to-end case swaps a copy of helper_upgrade_program instead).
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/services/upgrade/evaluation.hpp"
#include "agent/site_config.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/signed_manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/setup_helper/dispatch.hpp"
#include "zizaru/setup_helper/install_context.hpp"
#include "zizaru/setup_helper/upgrade_ops.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {

namespace fs = std::filesystem;
// Runs helper_upgrade_check and helper_upgrade_apply against a local HTTP server that offers the
// manifest and the release under these two paths, then looks at the reply, the request counts and
// the files left on disk. The HelperUpgrade fixture holds the shared state: a temporary root, an
// environment map, the seams with key and URL, and the old and new binary texts. A test first
// prepares the data directory and the served manifest, then makes the call. The check needs a key
// store and an identity row to get as far as the manifest; the successful applies run without
// either.
constexpr std::string_view kUpgradeManifestPath = "/.well-known/tavrel.json";
constexpr std::string_view kUpgradeReleasePath = "/release/tavrel-zizaru";

std::string upgrade_ops_read(const fs::path& path) { return testing::read_file(path); }

void upgrade_ops_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string upgrade_ops_sha256(const std::string& bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_encode(digest);
}

// A missing directory counts as 0 entries, the same as an empty one, so a test that cares about
// the difference has to ask is_directory too.
std::size_t upgrade_ops_entries(const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A data directory the way the agent leaves it: a key store, its master key and agent.db; with an
// identity row whose public key has `pubkey_bytes` bytes when given.
void make_upgrade_data_dir(const fs::path& dir, std::optional<std::size_t> pubkey_bytes) {
  // The ASSERT macros return only from this function. After a failure here the calling test still
  // goes on, with a half-made directory.
  auto store = create_keystore(dir, false);
  ASSERT_TRUE(store.has_value()) << store.error();
  agent::MasterKey fresh;
  base::random_bytes(fresh.span());
  ASSERT_TRUE((*store)->store_master_key(fresh.span()).has_value());
  // agent.db is encrypted under a key derived from the master key just stored, so the code under
  // test can open it only by loading that same master key from the key store.
  const crypto::Key32 db_key = agent::derive_db_key(fresh.span());
  auto db = agent::Database::open(dir / "agent.db", db_key.span());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  if (!pubkey_bytes) return;
  agent::Blob pubkey(*pubkey_bytes, 0x42);
  auto inserted = (*db)->execute(
      "INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, created_at) "
      "VALUES (1, ?1, x'00', 'mailbox', 'tavrel-id', 0)",
      {agent::SqlValue(pubkey)});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
}

// Member order matters: root_ comes before executable_, which is initialised from it, and the
// constructor body runs once all members exist. Both lambdas capture this and read env_ and
// executable_ when called, so the fixture must outlive any copy of paths_.
class HelperUpgrade : public ::testing::Test {
 protected:
  HelperUpgrade() {
    env_["TAVREL_DATA_DIR"] = data_dir().string();
    env_["HOME"] = (root_.path() / "home").string();
    paths_.env_file = root_.path() / "no-env-file";
    paths_.unit_file = root_.path() / "no-unit-file";
    paths_.tcp_probe_port = 9;  // closed: the dispatch's daemon probe must find nothing
    // Answers from env_ alone and not from the process environment, so variables of the machine
    // running the tests do not reach code that asks through paths_.env.
    paths_.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      return found == env_.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    paths_.current_exe = [this]() -> base::Expected<fs::path, std::string> { return executable_; };
    upgrade_ops_write(executable_, old_binary_);
    seams_.release_key_hex = test::release_test_public_key(TAVREL_RELEASE_FIXTURES);
    seams_.fetch.url = server_.url(kUpgradeManifestPath);
    seams_.fetch.proxy = nullptr;
    // The server hands out new_binary_ whatever digest the manifest lists; a test gets a checksum
    // mismatch by changing the manifest, not this route.
    server_.route(std::string(kUpgradeReleasePath), {.body = new_binary_});
  }

  fs::path data_dir() const { return root_.path() / "data"; }

  // A manifest with `latest` and, unless `target` is empty, one entry for it.
  std::string manifest_text(const std::string& latest, const std::string& target, const std::string& sha256) const {
    std::string text = R"({"latest_version":")" + latest + R"(","minimum_safe_version":"0.1.0","download_urls":{)";
    if (!target.empty()) {
      // The pieces must balance: "}} here ends the sha256 string and closes the zizaru and target
      // objects, and the last }} closes download_urls and the root, which also completes the text
      // when there is no target.
      text += "\"" + target + R"(":{"zizaru":{"url":")" + server_.url(kUpgradeReleasePath) + R"(","sha256":")" +
              sha256 + "\"}}";
    }
    return text + "}}";
  }
  void serve_manifest(const std::string& text) { server_.route(std::string(kUpgradeManifestPath), {.body = text}); }
  void serve_signed(const std::string& latest, const std::string& target, const std::string& sha256) {
    const std::string text = test::sign_release_manifest(TAVREL_RELEASE_FIXTURES, manifest_text(latest, target, sha256));
    ASSERT_FALSE(text.empty());
    serve_manifest(text);
  }
  std::string this_target() const { return std::string(agent::kReleaseTargets[0]); }
  std::size_t manifest_requests() const { return server_.request_count(kUpgradeManifestPath); }
  std::size_t binary_requests() const { return server_.request_count(kUpgradeReleasePath); }

  std::string check() { return reply_line(helper_upgrade_check(paths_, seams_)); }
  std::string apply(const HelperRequest& request) { return reply_line(helper_upgrade_apply(request, paths_, seams_)); }
  static HelperRequest confirmed() {
    HelperRequest request;
    request.op = HelperOp::kUpgradeApply;
    request.confirm = true;
    return request;
  }

  test::TempDir root_;
  std::map<std::string, std::string> env_;
  SetupPaths paths_;
  UpgradeSeams seams_;
  test::TestHttpServer server_;
  fs::path executable_ = root_.path() / "bin" / "tavrel-zizaru";
  std::string old_binary_ = "#!/bin/sh\necho old\n";
  std::string new_binary_ = "#!/bin/sh\necho new release\n";
};

TEST_F(HelperUpgrade, CheckStopsBeforeTheNetworkWithoutAUsableIdentity) {
  serve_signed("0.2.0", this_target(), upgrade_ops_sha256(old_binary_));
  // 31 and 33 lie one byte either side of the 32 that the other check tests use as a public key
  // length; the empty optional leaves the row out.
  for (const std::optional<std::size_t> bytes : {std::optional<std::size_t>(), std::optional<std::size_t>(31),
                                                 std::optional<std::size_t>(33)}) {
    SCOPED_TRACE(bytes ? std::to_string(*bytes) : "no row");
    // Each round makes a new random master key, and an agent.db left from the round before could
    // not be opened with it.
    fs::remove_all(data_dir());
    make_upgrade_data_dir(data_dir(), bytes);
    EXPECT_EQ(check(),
              "{\"status\":\"identity_not_ready\",\"message\":\"No identity found \xE2\x80\x94 complete installation "
              "first.\"}\n");
  }
  // Sums over all three rounds. A signed manifest was on offer throughout, so zero means the check
  // gave up before asking for it.
  EXPECT_EQ(manifest_requests(), 0u);
}

TEST_F(HelperUpgrade, CheckReportsAMasterKeyItCannotLoadOnStandardErrorAndInTheReply) {
  make_upgrade_data_dir(data_dir(), 32);
  upgrade_ops_write(data_dir() / "master_key.enc", std::string(agent::kKeyFileSize, 'x'));
  auto store = create_keystore(data_dir(), false);
  ASSERT_TRUE(store.has_value());
  // Loading the damaged file directly gives the key store's own wording, and the reply and
  // standard error are then both compared with that text rather than a fixed one.
  const auto expected = (*store)->load_master_key();
  ASSERT_FALSE(expected.has_value());
  const std::string cause = expected.error().display();

  ::testing::internal::CaptureStderr();
  const std::string reply = check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply, R"({"status":"failed","message":"cannot get master key: )" + cause + "\"}\n");
  EXPECT_EQ(err, "[setup-helper] upgrade_check: cannot get master key: " + cause + "\n");
  EXPECT_EQ(manifest_requests(), 0u);
}

TEST_F(HelperUpgrade, CheckFailuresOfTheFetchAndTheManifest) {
  make_upgrade_data_dir(data_dir(), 32);
  // The manifest names the running version and the running file's digest, so it would give
  // up_to_date if accepted; the missing signature is judged before any of that.
  serve_manifest(manifest_text(std::string(agent::kRunningVersion), this_target(), upgrade_ops_sha256(old_binary_)));
  EXPECT_EQ(check(), R"({"status":"failed","message":"manifest: upgrade: E01: tavrel.json signature missing"})" "\n");
  serve_manifest("<html>502 Bad Gateway</html>");
  const std::string html = check();
  EXPECT_TRUE(html.starts_with(R"({"status":"failed","message":"manifest: )")) << html;
  // Signed, but not with the key the check was given.
  seams_.release_key_hex.clear();
  serve_signed(std::string(agent::kRunningVersion), this_target(), upgrade_ops_sha256(old_binary_));
  const std::string foreign = check();
  EXPECT_TRUE(foreign.starts_with(R"({"status":"failed","message":"manifest: upgrade: E01: )")) << foreign;

  seams_.fetch.url = "http://127.0.0.1:9/.well-known/tavrel.json";
  const std::string offline = check();
  EXPECT_TRUE(offline.starts_with(R"({"status":"failed","message":"network: fetch: )")) << offline;
}

TEST_F(HelperUpgrade, CheckComparesVersionsThenTheRunningExecutable) {
  make_upgrade_data_dir(data_dir(), 32);
  const std::string running(agent::kRunningVersion);
  const std::string old_digest = upgrade_ops_sha256(old_binary_);
  const std::string other_digest = upgrade_ops_sha256("a locally built binary");
  // The version is compared first. 99.0.0 and 0.0.1 both differ from the running one and give
  // update_available, the second even with a wrong digest. Only when the versions are equal does
  // the executable's digest decide, and a target with no entry in the manifest then counts as a
  // mismatch.
  const struct {
    std::string latest;
    std::string target;
    std::string digest;
    bool executable_readable;
    std::string status;
  } cases[] = {
      {running, this_target(), old_digest, true, "up_to_date"},
      {running, this_target(), other_digest, true, "binary_checksum_mismatch"},
      {running, "other-target-triple", old_digest, true, "binary_checksum_mismatch"},
      {running, this_target(), other_digest, false, "up_to_date"},  // the check fails open
      {"99.0.0", this_target(), old_digest, true, "update_available"},
      {"0.0.1", this_target(), other_digest, true, "update_available"},  // older counts as not equal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " " + c.target + " " + c.digest);
    serve_signed(c.latest, c.target, c.digest);
    if (c.executable_readable) {
      // Written again in each readable round, because the unreadable case deletes the file and the
      // cases after it need it back.
      upgrade_ops_write(executable_, old_binary_);
    } else {
      fs::remove(executable_);
    }
    const HelperResponse reply = helper_upgrade_check(paths_, seams_);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.current_version, running);
    EXPECT_EQ(reply.target_version, c.latest);
    ASSERT_TRUE(reply.upgrade_check_result.has_value());
    // Follows the version comparison alone: under binary_checksum_mismatch up_to_date is still
    // true, because the versions are equal.
    EXPECT_EQ(reply.upgrade_check_result->up_to_date, c.latest == running);
    EXPECT_FALSE(reply.message.has_value());
  }
  // The installed target recorded by an earlier apply is the one compared.
  serve_signed(running, "recorded-target", old_digest);
  // The manifest has an entry for recorded-target only. Looked up under this build's own target it
  // would be a mismatch, as with other-target-triple above, so up_to_date shows that the saved
  // context chose the entry.
  InstallContext context;
  context.data_dir = data_dir();
  context.installed_target = "recorded-target";
  ASSERT_TRUE(save_install_context(context, paths_.env).has_value());
  const std::string recorded = check();
  EXPECT_TRUE(recorded.starts_with(R"({"status":"up_to_date","current_version":")" + running)) << recorded;
}

// Pre-release data (an agent.db and no passphrase source) stops the apply at the dispatch, never the
// check, which then fails on the key store itself.
TEST_F(HelperUpgrade, PreReleaseDataStopsOnlyTheApply) {
  upgrade_ops_write(data_dir() / "agent.db", "");
  serve_signed("0.2.0", this_target(), upgrade_ops_sha256(new_binary_));
  HelperRequest check_request;
  check_request.op = HelperOp::kUpgradeCheck;
  ::testing::internal::CaptureStderr();
  const HelperResponse checked = handle_helper_request(check_request, paths_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(checked.status, "failed");
  EXPECT_TRUE(checked.message.value_or("").starts_with("cannot init keystore: ")) << checked.message.value_or("");
  EXPECT_EQ(err, "[setup-helper] upgrade_check: " + checked.message.value_or("") + "\n");
  // Same directory, still with agent.db and no passphrase source; only the operation differs, and
  // this time the answer comes from the pre-release stop.
  EXPECT_EQ(handle_helper_request(confirmed(), paths_).status, "pre_release_reset_required");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HelperUpgrade, ApplyNeedsConfirmationAndOnTheManifestRouteTheExactLatestVersion) {
  HelperRequest unconfirmed = confirmed();
  unconfirmed.confirm = false;
  unconfirmed.url = server_.url(kUpgradeReleasePath);
  unconfirmed.sha256 = upgrade_ops_sha256(new_binary_);
  EXPECT_EQ(apply(unconfirmed), R"({"status":"requires_confirmation","message":"Confirm to upgrade Tavrel."})" "\n");
  EXPECT_EQ(server_.request_count(), 0u);

  serve_signed("0.2.0", this_target(), upgrade_ops_sha256(new_binary_));
  HelperRequest versioned = confirmed();
  versioned.version = "v0.2.0";
  // The version is matched as text: v0.2.0 is not 0.2.0, and no leading v is stripped. The literal
  // needs the delimiter j because its text contains a parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(apply(versioned),
            R"j({"status":"failed","message":"requested version v0.2.0 not available (latest: 0.2.0)",)j"
            R"("code":"version_not_available"})" "\n");
  serve_signed("0.2.0", "other-target-triple", upgrade_ops_sha256(new_binary_));
  EXPECT_EQ(apply(confirmed()),
            R"({"status":"failed","message":"no download entry for targets [\")" + this_target() + R"(\"] in manifest"})"
            "\n");
  EXPECT_EQ(binary_requests(), 0u);
  EXPECT_EQ(upgrade_ops_read(executable_), old_binary_);
}

TEST_F(HelperUpgrade, ApplyOnTheManifestRouteInstallsTheListedReleaseAndRecordsTheTarget) {
  serve_signed("0.2.0", this_target(), upgrade_ops_sha256(new_binary_));
  HelperRequest request = confirmed();
  // A url without a sha256 does not select the request route. The address has no listener, so an
  // apply that used it would fail instead of installing.
  request.url = "http://127.0.0.1:9/ignored-without-a-sha256";
  request.version = "0.2.0";
  EXPECT_EQ(apply(request), R"({"status":"installed","message":"upgrade installed, restart required"})" "\n");
  EXPECT_EQ(upgrade_ops_read(executable_), new_binary_);
  EXPECT_EQ(upgrade_ops_read(data_dir() / "rollback" / "tavrel-zizaru.bak"), old_binary_);
  EXPECT_EQ(upgrade_ops_entries(data_dir() / "downloads"), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / kInstallContextFile));  // none is created

  InstallContext context;
  context.data_dir = data_dir();
  context.zizaru_path = executable_;
  ASSERT_TRUE(save_install_context(context, paths_.env).has_value());
  // The second apply installs again although the executable already holds these bytes. With a
  // context file now present, the apply updates installed_target in it; the first apply found no
  // file and made none.
  EXPECT_EQ(apply(confirmed()), R"({"status":"installed","message":"upgrade installed, restart required"})" "\n");
  const auto recorded = load_install_context(data_dir());
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->installed_target, this_target());
}

// Whatever the route, only the binary the signed manifest lists for this build is put in place.
TEST_F(HelperUpgrade, ApplyOnTheRequestRouteIsBoundToTheSignedEntry) {
  const std::string digest = upgrade_ops_sha256(new_binary_);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_signed("0.2.0", this_target(), digest);
  // The uppercase digest names the same hash as the signed entry and is still refused, because the
  // comparison is by characters. These refusals come before the download, as the count of 0 below
  // shows.
  for (const std::string& requested : {upgrade_ops_sha256(old_binary_), upper, std::string()}) {
    SCOPED_TRACE(requested);
    HelperRequest request = confirmed();
    request.url = server_.url(kUpgradeReleasePath);
    request.sha256 = requested;
    EXPECT_EQ(apply(request),
              R"({"status":"failed","message":"requested sha256 does not match the signed manifest entry"})" "\n");
  }
  EXPECT_EQ(binary_requests(), 0u);

  HelperRequest request = confirmed();
  request.url = server_.url(kUpgradeReleasePath);
  request.sha256 = digest;
  // Now the digest is right and the manifest lists it, but unsigned; a correct sha256 in the
  // request does not replace the signature, nor, further down, a manifest that cannot be fetched.
  serve_manifest(manifest_text("0.2.0", this_target(), digest));
  EXPECT_EQ(apply(request), R"({"status":"failed","message":"manifest: upgrade: E01: tavrel.json signature missing"})"
                            "\n");
  seams_.fetch.url = "http://127.0.0.1:9/.well-known/tavrel.json";
  EXPECT_TRUE(apply(request).starts_with(R"({"status":"failed","message":"network: fetch: )"));
  EXPECT_EQ(binary_requests(), 0u);
  EXPECT_EQ(upgrade_ops_entries(data_dir() / "downloads"), 0u);
  EXPECT_EQ(upgrade_ops_read(executable_), old_binary_);
}

TEST_F(HelperUpgrade, ApplyFailuresOfTheDownloadAndTheSwapLeaveNoDownloadedFile) {
  // The site serves other bytes than the manifest lists.
  serve_signed("0.2.0", this_target(), upgrade_ops_sha256("what the manifest promised"));
  // The server sends new_binary_, whose digest is not the one signed, so the file is rejected
  // after it has been fetched and the download folder has to be emptied again.
  const std::string mismatched = apply(confirmed());
  EXPECT_TRUE(mismatched.starts_with(R"({"status":"failed","message":"download: upgrade: SHA-256 mismatch: )"))
      << mismatched;
  EXPECT_EQ(upgrade_ops_entries(data_dir() / "downloads"), 0u);

  // The executable's folder is gone: the backup cannot be taken.
  serve_signed("0.2.0", this_target(), upgrade_ops_sha256(new_binary_));
  fs::remove_all(executable_.parent_path());
  const std::string unswapped = apply(confirmed());
  EXPECT_TRUE(unswapped.starts_with(R"({"status":"failed","message":"install: upgrade: )")) << unswapped;
  // One download for each apply, so both failures came after the transfer and the empty folder is
  // the result of cleaning up.
  EXPECT_EQ(binary_requests(), 2u);
  EXPECT_EQ(upgrade_ops_entries(data_dir() / "downloads"), 0u);
}

// A copy of helper_upgrade_program, run as its own process, replaces itself with the served file.
TEST_F(HelperUpgrade, RequestRouteReplacesCopiedBinary) {
  const fs::path copy = root_.path() / "bin" / "tavrel-zizaru";
  // The fixture's constructor has already put the old script here, and fs::copy_file without an
  // overwrite option fails when the target exists.
  fs::remove(copy);
  fs::copy_file(TAVREL_HELPER_UPGRADE_PROGRAM, copy);
  const std::string before = upgrade_ops_read(copy);
  ASSERT_FALSE(before.empty());
  const std::string digest = upgrade_ops_sha256(new_binary_);
  serve_signed("0.2.0", this_target(), digest);
  // Version 9.9.9 is not the manifest's latest, 0.2.0, yet the install succeeds: on the request
  // route the version is not held against the manifest, and the signed digest decides.
  const std::string request = R"({"op":"upgrade_apply","confirm":true,"version":"9.9.9","url":")" +
                              server_.url(kUpgradeReleasePath) + R"(","sha256":")" + digest + "\"}";

  // The child shares neither env_ nor seams_ with this process, so the manifest URL and key go in
  // as arguments and the data directory as a real environment variable.
  const auto run = testing::run_child({copy.string(), server_.url(kUpgradeManifestPath), seams_.release_key_hex, request},
                                      {.extra_env = {"TAVREL_DATA_DIR=" + data_dir().string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"status":"installed","message":"upgrade installed, restart required"})" "\n");
  EXPECT_EQ(upgrade_ops_read(copy), new_binary_);
  EXPECT_EQ(upgrade_ops_read(data_dir() / "rollback" / "tavrel-zizaru.bak"), before);
  EXPECT_TRUE(fs::is_directory(data_dir() / "downloads"));
  EXPECT_EQ(upgrade_ops_entries(data_dir() / "downloads"), 0u);
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(binary_requests(), 1u);
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
