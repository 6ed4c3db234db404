// The upgrade service's benchmarks, each row beside its floor in the same run on the same data:
// reading a signed manifest, re-planting the feedback agent's key, a verified 32 MiB download and
// one install-proof pass. Never run by CTest; exits 1 when a ratio misses its target.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/install_proof/dispatch.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/upgrade/download.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/services/upgrade/manifest_signature.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/process/child.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::bench::check;

// Returns the whole file as bytes. A file that can't be opened yields an empty string rather than
// an error, so a caller that searches the result for expected text finds nothing and fails its own
// check.
std::string upgrade_bench_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is flushed and closed before the function returns, and whoever
// opens the path next sees all the bytes. An existing file is replaced, not appended to.
void upgrade_bench_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- ParseSignedManifest: a 4 KiB manifest signed with a key made for the run ----

struct SignedManifestData {
  std::string text;        // the signed manifest
  std::string covered;     // the bytes its signature covers
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::string public_key_hex;  // as SubjectPublicKeyInfo

  // Builds the text in the order the signature forces: the members first, then the bytes to cover,
  // then the signature over them, and only then the final text with the signature as its last
  // member.
  SignedManifestData() {
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_keypair(public_key.data(), secret.data());
    // The fixed prefix is the 12-byte DER header that wraps a raw 32-byte Ed25519 key, so the hex
    // comes to 24 + 64 = 88 digits.
    public_key_hex = "302a300506032b6570032100" + tavrel::base::hex_encode(public_key);
    std::string members = R"("latest_version":"0.9.0","minimum_safe_version":"0.5.0","min_protocol_version":1,)"
                          R"("rollout_percentage":100,"feedback_mailbox_id":"feedback-mailbox",)"
                          R"("feedback_agent_pubkey":")" + std::string(64, 'a') + R"(","feedback_x25519_pub":")" +
                          std::string(64, 'b') + R"(","download_urls":{)";
    // Each entry ends in a comma, the last one too. The step after the loop turns that final comma
    // into the brace that closes `download_urls`, so the list of targets can change without
    // special handling.
    for (const char* target : {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu", "x86_64-apple-darwin",
                               "aarch64-apple-darwin"}) {
      members += std::string("\"") + target + R"(":{"zizaru":{"url":"https://tavrel.app/releases/0.9.0/)" + target +
                 R"(/tavrel-zizaru","sha256":")" + std::string(64, 'c') + "\"}},";
    }
    members.back() = '}';
    members += R"(,"release_notes":")";
    // Pads the notes to bring the text close to 4 KiB. The notes' closing quote brings `members`
    // to 3945 bytes; the outer braces, the 14 characters that open the signature member, its 128
    // hex digits and its closing quote make 4090. The arithmetic is unsigned, so the members
    // before the padding must stay within 3944 bytes or `room` wraps to a huge length.
    const std::size_t room = 4096 - members.size() - 2 - 150;  // the signature member takes the rest
    members += std::string(room, 'n') + "\"";
    const std::string unsigned_text = "{" + members + "}";
    // Signs what the agent's own splitting function returns, not the raw text, so that the
    // signature covers the same form of the manifest that the agent works with.
    covered = tavrel::agent::split_manifest_signature(unsigned_text);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()),
                         covered.size(), secret.data());
    // One signature is all the secret key is needed for, so it is wiped here and only the public
    // half stays in the object.
    sodium_memzero(secret.data(), secret.size());
    text = "{" + members + R"(,"signature":")" + tavrel::base::hex_encode(signature) + "\"}";
    // The timed loop keeps its parse results without looking at them, so this is where a manifest
    // that the parser rejects stops the program before either row is measured.
    check(tavrel::agent::parse_signed_manifest(text, public_key_hex).has_value(), "sign the manifest");
  }
};

// Built on the first call, which comes from a running row and therefore after main() has called
// sodium_init(). A namespace-scope object would generate its keys before that. Both rows read this
// one instance, so they work on identical bytes.
const SignedManifestData& signed_manifest_data() {
  static const SignedManifestData data;
  return data;
}

void ParseSignedManifest(benchmark::State& state) {
  const SignedManifestData& data = signed_manifest_data();
  for (auto _ : state) {
    auto parsed = tavrel::agent::parse_signed_manifest(data.text, data.public_key_hex);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(std::to_string(data.text.size()) + " bytes");
}
BENCHMARK(ParseSignedManifest);

// The floor is one JSON parse and one Ed25519 verification. It takes the covered bytes, the
// signature and the key in binary form, so splitting the text and decoding hex stay outside its
// time.
void ParseSignedManifestFloor(benchmark::State& state) {
  const SignedManifestData& data = signed_manifest_data();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(data.text);
    benchmark::DoNotOptimize(parsed);
    const int verified =
        crypto_sign_verify_detached(data.signature.data(), reinterpret_cast<const unsigned char*>(data.covered.data()),
                                    data.covered.size(), data.public_key.data());
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(ParseSignedManifestFloor);

// ---- PlantFeedbackPsk: a re-plant on a real agent.db whose metadata says the key is not current ----

class PlantWorld {
 public:
  // Lays down what a plant reads: an identity whose signing key can be loaded, the peer's public
  // key and mailbox in the metadata, and a contact. The contact's `mailbox_id` must equal the
  // stored `feedback_mailbox_id`, because the floor finds the contact through it.
  PlantWorld() {
    auto opened = tavrel::agent::AgentCore::open(dir_.path() / "agent.db", keystore_, false, {std::nullopt, &clock_});
    check(opened.has_value(), "open an agent.db");
    core_ = std::move(*opened);
    check(tavrel::test::block_on(runtime_, core_->identity->create_identity(std::nullopt)).has_value(),
          "create an identity");
    std::array<unsigned char, 32> peer_secret{};
    // Only the public half is kept. The benchmark computes one side of the key agreement, so the
    // peer's secret is never used.
    crypto_box_keypair(peer_.data(), peer_secret.data());
    peer_hex_ = tavrel::base::hex_encode(peer_);
    check(tavrel::agent::metadata_upsert(*core_->db, "feedback_x25519_pub", peer_hex_).has_value(), "store the key");
    check(tavrel::agent::metadata_upsert(*core_->db, "feedback_mailbox_id", "feedback-mailbox").has_value(),
          "store the mailbox");
    check(core_->db
              ->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, pairing_state, "
                        "trust_level, created_at) VALUES ('feedback-agent', X'00', 'feedback-mailbox', 'Hi Tavrel', "
                        "'Hi Tavrel', 'paired', 'system', 1)")
              .has_value(),
          "add the feedback contact");
  }

  // Marks the planted key stale again, so that the next plant runs whole.
  void make_stale() {
    // The floor's last step writes the peer's 64 hex digits into this entry. The word "stale" is
    // not hex, so it can't be equal to them.
    check(tavrel::agent::metadata_upsert(*core_->db, "feedback_x25519_pub_used", "stale").has_value(), "mark stale");
  }
  tavrel::agent::AgentCore& core() { return *core_; }
  const tavrel::base::Clock& clock() const { return clock_; }
  const std::array<unsigned char, 32>& peer() const { return peer_; }
  const std::string& peer_hex() const { return peer_hex_; }

 private:
  // Declared first and so destroyed last: `core_`, near the end, closes its database before the
  // folder is removed. The clock also has to outlive the core, which is given a pointer to it.
  tavrel::bench::ScratchDir dir_{"upgrade-plant"};
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{2};
  std::shared_ptr<tavrel::test::InMemoryKeyStore> keystore_ = std::make_shared<tavrel::test::InMemoryKeyStore>();
  std::unique_ptr<tavrel::agent::AgentCore> core_;
  std::array<unsigned char, 32> peer_{};
  std::string peer_hex_;
};

// Both rows share this world, and interleaved repetitions may start with either one. That works
// because each iteration marks the key stale for itself and relies on nothing the other row left.
PlantWorld& plant_world() {
  static PlantWorld world;
  return world;
}

void PlantFeedbackPsk(benchmark::State& state) {
  PlantWorld& world = plant_world();
  for (auto _ : state) {
    state.PauseTiming();
    world.make_stale();
    state.ResumeTiming();
    auto planted = tavrel::agent::plant_feedback_psk(*world.core().db, *world.core().keystore, world.clock());
    check(planted.has_value(), "plant the feedback key");
  }
}
BENCHMARK(PlantFeedbackPsk);

// The same statements and cryptography, written out.
void PlantFeedbackPskFloor(benchmark::State& state) {
  using namespace tavrel::agent;
  PlantWorld& world = plant_world();
  Database& db = *world.core().db;
  KeyStore& keystore = *world.core().keystore;
  const auto select_meta = [&db](const char* key) {
    return db.with_connection([key](Connection& c) {
      const SqlValue values[] = {std::string(key)};
      return c.query_value<std::string>("SELECT value FROM metadata WHERE key = ?1", values);
    });
  };
  for (auto _ : state) {
    state.PauseTiming();
    world.make_stale();
    state.ResumeTiming();
    // The three lookups are made for their cost alone. The floor already knows the values from the
    // world, so the results are only kept from the optimiser.
    benchmark::DoNotOptimize(select_meta("feedback_x25519_pub"));
    benchmark::DoNotOptimize(select_meta("feedback_mailbox_id"));
    benchmark::DoNotOptimize(select_meta("feedback_x25519_pub_used"));
    auto signing = load_signing_key_now(db, keystore);
    check(signing.has_value(), "load the signing key");
    auto contact = db.with_connection([](Connection& c) {
      const SqlValue values[] = {std::string("feedback-mailbox")};
      return c.query_value<std::string>("SELECT contact_id FROM contacts WHERE mailbox_id = ?1", values);
    });
    // Two layers are tested: whether the query succeeded, and whether it found a row. If either is
    // missing, the fixed id is used, which is also the id the world inserted.
    const std::string contact_id = contact && contact->has_value() ? **contact : "feedback-agent";
    // Derives the X25519 secret from the first 32 bytes of the signing secret, under a label of
    // its own so that it differs from other keys derived from the same bytes.
    tavrel::base::SecretArray<32> own = hkdf_simple(
        std::span<const std::uint8_t, 32>(signing->secret().data(), 32), "tavrel-feedback-x25519-v1");
    // Standard X25519 clamping: the low three bits are cleared, the top bit is cleared and the one
    // below it is set. A first byte of 0xFF becomes 0xF8; a last byte of 0xFF becomes 0x7F, and
    // one of 0x00 becomes 0x40.
    own.data()[0] &= 248;
    own.data()[31] = static_cast<std::uint8_t>((own.data()[31] & 63) | 64);
    std::array<unsigned char, 32> own_public{};
    crypto_scalarmult_base(own_public.data(), own.data());
    benchmark::DoNotOptimize(own_public);
    tavrel::base::SecretArray<32> shared;
    // crypto_scalarmult() returns non-zero when the shared result would be all zeros, as with a
    // peer point of small order, so the return value has to be tested before a key is derived from
    // it.
    check(crypto_scalarmult(shared.data(), own.data(), world.peer().data()) == 0, "agree");
    const tavrel::crypto::Key32 psk = hkdf_simple(shared.span(), "tavrel-feedback-psk-v1");
    auto master = keystore.load_master_key();
    auto sealed = aead_encrypt(master->span(), psk.span(), label_bytes("psk-at-rest"));
    const Blob stored = sealed->joined();
    const auto now = static_cast<std::int64_t>(world.clock().unix_seconds_now());
    // The delete and the insert share one transaction, so other connections can't see the new
    // pairing key beside the old sessions. A failing statement hands its error back through
    // `written`.
    auto written = db.with_transaction([&](Connection& c) -> Result<void> {
      const SqlValue id[] = {contact_id};
      if (auto r = c.execute("DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1", id); !r) {
        return fail(std::move(r).error());
      }
      const SqlValue row[] = {contact_id, stored, now};
      // Each iteration plants for the same contact, so the row from the previous one is replaced.
      if (auto r = c.execute("INSERT OR REPLACE INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) "
                             "VALUES (?1, ?2, 'psk', ?3)",
                             row);
          !r) {
        return fail(std::move(r).error());
      }
      return {};
    });
    check(written.has_value(), "write the key");
    // Written after the key's transaction has succeeded, so the marker never names a key that was
    // not stored. make_stale() undoes it before the next iteration.
    check(db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('feedback_x25519_pub_used', ?1)",
                     {world.peer_hex()})
              .has_value(),
          "mark it current");
  }
}
BENCHMARK(PlantFeedbackPskFloor);

// ---- DownloadVerify32MiB: curl from the loopback HTTP server, then the digest ----

class DownloadWorld {
 public:
  // The digest is taken before the body is moved into the server's script, since the string can't
  // be relied on afterwards. The data folder is made here because curl's `-o` does not create
  // missing folders.
  DownloadWorld() {
    std::string body(32 * 1024 * 1024, '\0');
    randombytes_buf(body.data(), body.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
    sha256_ = tavrel::base::hex_encode(digest);
    tavrel::test::HttpScript script;
    script.body = std::move(body);
    server_.route("/tavrel-zizaru", std::move(script));
    fs::create_directories(data_dir());
  }
  std::string url() const { return server_.url("/tavrel-zizaru"); }
  const std::string& sha256() const { return sha256_; }
  fs::path data_dir() const { return dir_.path() / "data"; }
  const tavrel::base::Clock& clock() const { return clock_; }

 private:
  // Comes first so that the folder is removed only after the server has been destroyed.
  tavrel::bench::ScratchDir dir_{"upgrade-download"};
  tavrel::base::ManualClock clock_;
  tavrel::test::TestHttpServer server_;
  std::string sha256_;
};

DownloadWorld& download_world() {
  static DownloadWorld world;
  return world;
}

void DownloadVerify32MiB(benchmark::State& state) {
  DownloadWorld& world = download_world();
  for (auto _ : state) {
    auto saved = tavrel::agent::download_release(world.url(), world.sha256(), world.data_dir(), world.clock());
    check(saved.has_value(), "download the release");
    state.PauseTiming();
    // Each iteration has to fetch the file again, and without this removal 32 MiB copies could
    // pile up in what is usually memory-backed storage. Deleting is not part of the measured work,
    // hence the pause.
    fs::remove(*saved);
    state.ResumeTiming();
  }
}
BENCHMARK(DownloadVerify32MiB)->Unit(benchmark::kMillisecond);

void DownloadVerify32MiBFloor(benchmark::State& state) {
  DownloadWorld& world = download_world();
  const fs::path target = world.data_dir() / "floor-download";
  for (auto _ : state) {
    tavrel::base::ChildSpec spec;
    spec.program = "curl";
    spec.args = {"-sL", "-o", target.string(), world.url()};
    auto ran = tavrel::base::run_child_blocking(std::move(spec));
    // Without `-f`, curl also exits with 0 when the server answers with an HTTP error page. A
    // successful exit therefore proves only that the transfer ran; the digest comparison below
    // proves the content.
    check(ran.has_value() && ran->succeeded(), "run curl");
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open the download");
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::array<unsigned char, 8192> block{};
    // Hashes exactly the `n` bytes each read returned, so short reads are harmless; 0 marks the
    // end of the file. With full blocks, 32 MiB takes 33,554,432 / 8192 = 4096 reads and one more
    // that returns 0.
    for (;;) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      check(n >= 0, "read the download");
      if (n == 0) break;
      crypto_hash_sha256_update(&hash, block.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&hash, digest.data());
    check(tavrel::base::hex_encode(digest) == world.sha256(), "same digest");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
}
BENCHMARK(DownloadVerify32MiBFloor)->Unit(benchmark::kMillisecond);

// ---- InstallProofPass: one pass that sends through /bin/true ----

constexpr std::string_view kBenchPending =
    R"({"token":"abc","channel":"telegram","chat_id":"1234567890","host_type":"openclaw","openclaw_bin":"/bin/true"})";

// Holds the folder through which a pass communicates: the pending file goes in, the status file
// comes out. Both rows use the same two paths, so each must write its own pending file before
// every iteration.
class ProofWorld {
 public:
  ProofWorld() { fs::create_directories(data_dir()); }
  fs::path data_dir() const { return dir_.path() / "data"; }
  fs::path pending() const { return data_dir() / "install-proof-pending.json"; }
  fs::path status() const { return data_dir() / "install-proof-status.json"; }
  const tavrel::base::Clock& clock() const { return clock_; }

 private:
  tavrel::bench::ScratchDir dir_{"upgrade-proof"};
  tavrel::base::ManualClock clock_;
};

ProofWorld& proof_world() {
  static ProofWorld world;
  return world;
}

void InstallProofPass(benchmark::State& state) {
  ProofWorld& world = proof_world();
  tavrel::agent::install_proof::InstallProofOptions options;
  // Answers for HOSTNAME alone and reports every other variable as unset, so the machine's real
  // environment does not reach the pass through this lookup.
  options.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOSTNAME") return std::string("bench");
    return std::nullopt;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // A delivered pass removes the pending file, as the check after the loop requires, so without
    // this step later iterations would have nothing to send.
    upgrade_bench_write(world.pending(), std::string(kBenchPending));
    state.ResumeTiming();
    tavrel::agent::install_proof::dispatch_install_proof(world.data_dir(), world.clock(), options);
  }
  // Runs once, after the loop, and so judges the state the last pass left. A missing status file
  // reads as empty and fails the search. The match includes the space after the colon, so it
  // depends on how the status JSON is formatted.
  check(!fs::exists(world.pending()) &&
            upgrade_bench_read(world.status()).find(R"("status": "delivered")") != std::string::npos,
        "the pass delivered");
}
BENCHMARK(InstallProofPass);

void InstallProofPassFloor(benchmark::State& state) {
  ProofWorld& world = proof_world();
  upgrade_bench_write(world.pending(), std::string(kBenchPending));
  tavrel::agent::install_proof::InstallProofOptions options;
  options.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOSTNAME") return std::string("bench");
    return std::nullopt;
  };
  // One untimed pass of the real code supplies the status bytes, so that the floor writes a file
  // of the same content and size in every iteration.
  tavrel::agent::install_proof::dispatch_install_proof(world.data_dir(), world.clock(), options);
  const std::string status_bytes = upgrade_bench_read(world.status());
  const std::string text = "bench floor message";
  fs::path staging = world.status();
  // `+=` extends the file name, giving `install-proof-status.json.tmp` beside the target, where
  // `/=` would name a child of it. Staying in the same folder keeps the later rename within one
  // file system, where it replaces the old status in a single step.
  staging += ".tmp";
  for (auto _ : state) {
    state.PauseTiming();
    upgrade_bench_write(world.pending(), std::string(kBenchPending));
    state.ResumeTiming();
    benchmark::DoNotOptimize(upgrade_bench_read(world.pending()));
    tavrel::base::ChildSpec spec;
    spec.program = "/bin/true";
    // The channel and target repeat the values in `kBenchPending`. /bin/true ignores its arguments
    // and exits with 0, so what is measured is starting a child and waiting for it.
    spec.args = {"message", "send", "--channel", "telegram", "--target", "1234567890", "--message", text};
    spec.time_limit = std::chrono::seconds(30);
    auto ran = tavrel::base::run_child_blocking(std::move(spec));
    check(ran.has_value() && ran->succeeded(), "run /bin/true");
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, since the file renamed into place would otherwise be
    // truncated.
    check(fd >= 0 && ::write(fd, status_bytes.data(), status_bytes.size()) == static_cast<ssize_t>(status_bytes.size()),
          "write the status");
    ::close(fd);
    // The mode given to open() is filtered by the umask and applies only when the file is created;
    // chmod() sets exactly 0600 in either case.
    check(::chmod(staging.c_str(), 0600) == 0, "chmod the status");
    check(::rename(staging.c_str(), world.status().c_str()) == 0, "rename the status");
    struct stat st {};
    check(::stat(world.pending().c_str(), &st) == 0 && ::unlink(world.pending().c_str()) == 0, "remove the pending");
  }
}
BENCHMARK(InstallProofPassFloor);

// The names must match the registered benchmarks exactly, or the check reports a missing sample
// and fails. With a target of 1.3, medians of 125 and 100 give 1.25 and pass, while 131 and 100
// give 1.31, print MISSED and make the program exit with 1.
const tavrel::bench::RatioRegistration kManifestRatio{{"ParseSignedManifest", "ParseSignedManifestFloor", 1.3}};
const tavrel::bench::RatioRegistration kPlantRatio{{"PlantFeedbackPsk", "PlantFeedbackPskFloor", 1.3}};
// Row and floor run the same curl child over loopback and hash the same 32 MiB, so the target is
// the floor's own spread: the floor registered a second time against itself gave medians of five
// interleaved repetitions at 1.252, 1.058 (load 12-13), 1.011, 0.985, 1.037 (load 7-19).
const tavrel::bench::RatioRegistration kDownloadRatio{{"DownloadVerify32MiB", "DownloadVerify32MiBFloor", 1.25}};
const tavrel::bench::RatioRegistration kProofRatio{{"InstallProofPass", "InstallProofPassFloor", 1.3}};

}  // namespace

// sodium_init() returns 1 when the library is already initialised, so only a negative value is a
// failure. It has to come before the benchmarks run, because their worlds generate keys and random
// data on first use.
int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  tavrel::bench::RatioRunOptions options;
  // With five repetitions, the median is the third value in sorted order, so up to two slow runs
  // of a row can't set its figure by themselves.
  options.repetitions = 5;
  options.interleave = true;
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, options);
}
