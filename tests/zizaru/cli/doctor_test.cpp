// The doctor on real files and real peers: a temporary home and data directory per case, a key
// store made by create_keystore, a SQLCipher database whose index is damaged behind SQLite's back,
// the fake daemon on the socket or on loopback TCP, a closed port, a manual clock, and the data
// directory's lock held by a forked child.
#include <poll.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/storage/database.hpp"
#include "base/random.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/held_lock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/doctor.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

// Argon2id at its real cost would spend most of the suite; the store's logic is unchanged.
agent::PassphraseDeriver doctor_cheap_deriver() {
  // An unkeyed 32-byte BLAKE2b hash of passphrase then salt stands in for Argon2id. It is
  // deterministic, so a store made with this deriver opens again only with this one; every test
  // that makes or probes a store must pass it.
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey key;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, pass.data(), pass.size());
    crypto_generichash_update(&state, salt.data(), salt.size());
    crypto_generichash_final(&state, key.data(), 32);
    return key;
  };
}

std::string doctor_read_bytes(const fs::path& path) { return testing::read_file(path); }

// What one doctor run left behind: the whole report text and the exit status. The -1 is a value
// from before the run, which run() overwrites.
struct DoctorRun {
  std::string out;
  int status = -1;
};

// Adds 5 to the fragmented-bytes count in the header of b-tree page `pgno` (not page 1) of a
// SQLCipher 4 file under a raw 32-byte key: the page is decrypted, changed, encrypted again under
// its own IV and signed anew (HMAC-SHA512 over ciphertext, IV and little-endian page number, with
// the key stretched by two PBKDF2 rounds over the file's salt XOR 0x3a), so only SQLite sees damage.
void doctor_damage_page_header(const fs::path& file, std::span<const std::uint8_t, 32> key, std::uint32_t pgno) {
  // Page layout with these sizes: ciphertext in bytes 0 to 4015, IV in 4016 to 4031, HMAC in 4032
  // to 4095. The 4016 data bytes are exactly 251 AES blocks, so the cipher needs no padding.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kIv = 16;
  constexpr std::size_t kMac = 64;
  constexpr std::size_t kData = kPage - kIv - kMac;
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good());
  // The file starts with its 16-byte salt in the clear. Page 1 therefore has a different layout
  // from the others, and this helper must not be given it.
  std::array<unsigned char, 16> salt{};
  f.read(reinterpret_cast<char*>(salt.data()), salt.size());
  for (auto& b : salt) b ^= 0x3a;
  std::array<unsigned char, 32> mac_key{};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, salt.data(), salt.size(), 2,
                              EVP_sha512(), mac_key.size(), mac_key.data()),
            1);
  std::vector<unsigned char> page(kPage);
  // SQLite counts pages from 1, so page 2 starts at byte 4096. A page past the end gives a short
  // read, which the stream check after it catches.
  f.seekg(static_cast<std::streamoff>((pgno - 1) * kPage));
  f.read(reinterpret_cast<char*>(page.data()), kPage);
  ASSERT_TRUE(f.good());
  // This points into `page` itself. It stays valid for both passes because the lambda below writes
  // back only the first 4016 bytes and leaves the IV alone.
  const unsigned char* iv = page.data() + kData;
  auto crypt = [&](bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The spare 16 bytes are room for one more block, since EVP_CipherUpdate may in general write
    // more than it is given.
    std::vector<unsigned char> out(kData + 16);
    int n = 0;
    ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // With padding on, decryption would hold back the last block and return 4000 bytes instead of
    // 4016, failing the length check below. With it off, one update call handles the whole page
    // and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, page.data(), static_cast<int>(kData)), 1);
    ASSERT_EQ(static_cast<std::size_t>(n), kData);
    std::copy_n(out.begin(), kData, page.begin());
  };
  crypt(false);
  // 0x0A marks a leaf page of an index and 0x02 an interior one. The check also shows that key and
  // IV were right, because a wrong key would leave noise here.
  ASSERT_TRUE(page[0] == 0x0A || page[0] == 0x02) << "not an index b-tree page";
  // Byte 7 of a b-tree page header counts the fragmented free bytes. A freshly filled index page
  // has 0 there, so it becomes 5, the number the repair test later looks for in the quick_check
  // text.
  page[7] = static_cast<unsigned char>(page[7] + 5);
  // Encryption has to come before signing, because the HMAC covers the ciphertext and not the
  // plain page.
  crypt(true);
  std::vector<unsigned char> signed_part(page.begin(), page.begin() + kData + kIv);
  // Appends the page number low byte first: page 3 adds 03 00 00 00, which makes the signed input
  // 4016 + 16 + 4 = 4036 bytes.
  for (int i = 0; i < 4; ++i) signed_part.push_back(static_cast<unsigned char>(pgno >> (8 * i)));
  unsigned int mac_len = 0;
  ASSERT_NE(HMAC(EVP_sha512(), mac_key.data(), mac_key.size(), signed_part.data(), signed_part.size(),
                 page.data() + kData + kIv, &mac_len),
            nullptr);
  ASSERT_EQ(mac_len, kMac);
  f.seekp(static_cast<std::streamoff>((pgno - 1) * kPage));
  f.write(reinterpret_cast<const char*>(page.data()), kPage);
  ASSERT_TRUE(f.good());
}

// One isolated installation per test. `root` must stay the first member, since the paths and the
// environment are built from it and it must outlive them. The data directory is only named here: a
// test that puts a socket in it creates it first, and the default TCP address is a port where
// nothing is expected to listen.
struct DoctorWorld {
  test::TempDir root;
  fs::path home = root / "home";
  fs::path data = root / "data";
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"TAVREL_DATA_DIR", data.string()},
                                         {"TAVREL_IPC_ADDR", "127.0.0.1:1"}};
  // The time is fixed, so reports and backup names can be predicted: 1750000000 appears as such in
  // the backup's file name.
  base::ManualClock clock{base::SystemTime{std::chrono::seconds{1'750'000'000}}};
  std::optional<fs::path> executable;
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(3);

  DoctorWorld() {
    fs::create_directories(home / ".tavrel");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is set to 0600. That mode makes the identity check pass unless a test changes or
    // removes the file.
    std::ofstream(home / ".tavrel" / "auto-passphrase") << "p";
    fs::permissions(home / ".tavrel" / "auto-passphrase", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Builds the seams anew from the current fields, so a test may change `env`, `executable` or the
  // clock between two runs of the same world. Runs follow each other in one process and share its
  // backup counter.
  DoctorRun run(bool repair = false) {
    DoctorSeams seams;
    seams.env = test::env_of(env);
    // Neither file exists under the temporary root, so the data directory can only come from the
    // TAVREL_DATA_DIR entry in `env`, not from files on the machine running the tests.
    seams.data_dir_sources = {root / "no-env-file", root / "no-unit-file"};
    seams.clock = &clock;
    seams.executable = [this] { return executable; };
    seams.deriver = doctor_cheap_deriver();
    seams.probe_timeout = probe_timeout;
    std::ostringstream out;
    seams.out = &out;
    base::Runtime runtime(2);
    DoctorRun result;
    result.status = runtime.block_on(run_doctor(repair, std::move(seams)));
    // The runtime is stopped before the report is read and before the stream it was written to
    // goes out of scope.
    runtime.shutdown(std::chrono::seconds(5));
    result.out = out.str();
    return result;
  }

  // A key store made as the daemon makes it, and a database under its key.
  std::shared_ptr<agent::Database> make_database() {
    auto store = create_keystore(data, false, doctor_cheap_deriver());
    EXPECT_TRUE(store.has_value());
    // The master key is random for each world and is kept only in the store. The database key is
    // derived from it, so db_key() can later produce the same key by loading it back.
    base::SecretArray<32> master;
    base::random_bytes(master.span());
    EXPECT_TRUE((*store)->store_master_key(master.span()).has_value());
    auto db = agent::Database::open(data / "agent.db", agent::derive_db_key(master.span()).span());
    EXPECT_TRUE(db.has_value());
    return *db;
  }

  // An index whose b-tree page header lies about its fragmented bytes: quick_check reports the
  // page, and REINDEX, which rewrites the index from its table, mends it.
  void make_damaged_database() {
    // This local hides the TempDir member of the same name. Paths in this method go through
    // `data`, and `root` here is the index's root page number.
    std::int64_t root = 0;
    {
      auto db = make_database();
      ASSERT_TRUE(db->with_connection([](agent::Connection& c) {
                      return c.exec_batch(
                          "CREATE TABLE doctor_t(a INTEGER, b INTEGER); CREATE INDEX doctor_i ON doctor_t(a);"
                          "INSERT INTO doctor_t VALUES (1, 10), (2, 20), (3, 30);");
                    }).has_value());
      auto page = db->with_connection([](agent::Connection& c) {
        // SQLite records each index's root page in its schema table. With three short rows the
        // index fits on that one page, so this is the page to damage.
        return c.query_value<std::int64_t>("SELECT rootpage FROM sqlite_schema WHERE name = 'doctor_i'");
      });
      ASSERT_TRUE(page.has_value() && page->has_value());
      root = **page;
    }  // closed: the write-ahead log is folded into the file
    // The helper edits the main file directly. If a write-ahead log were left, a newer copy of the
    // page in it could hide the damage.
    ASSERT_FALSE(fs::exists(data / "agent.db-wal"));
    // Page 1 belongs to the schema table and starts with the salt, so an index root must be a
    // later page.
    ASSERT_GT(root, 1);
    doctor_damage_page_header(data / "agent.db", db_key().span(), static_cast<std::uint32_t>(root));
  }

  // Opens the existing store again and derives the database key from the stored master key. It
  // needs make_database() to have run on the same `data`, with the store's passphrase still
  // available.
  crypto::Key32 db_key() {
    auto store = create_keystore(data, false, doctor_cheap_deriver());
    auto master = (*store)->load_master_key();
    return agent::derive_db_key(master->span());
  }
};

std::string doctor_line(const std::string& report, const std::string& label) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match, so asking for "integrity" does not find the
    // "integrity_recheck" line. The first match wins.
    if (line.rfind(label + ":", 0) == 0) return line;
  }
  // A visible marker rather than an empty string makes a missing line plain in a failure message
  // and lets a test assert that a line is absent.
  return "<no " + label + " line>";
}

std::string doctor_value(const std::string& report, const std::string& label) {
  const std::string line = doctor_line(report, label);
  // Cuts the label column, so "ipc:" plus 16 blanks plus "OK" gives "OK". Text of 20 characters or
  // fewer comes back whole. Test for absence with doctor_line, because the marker for a long label
  // is itself longer than 20 characters and would be cut.
  return line.size() > 20 ? line.substr(20) : line;
}

// Every labelled line: the label, its colon and blanks fill exactly 20 characters.
void doctor_expect_aligned(const std::string& report) {
  std::istringstream in(report);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "tavrel-zizaru doctor \xE2\x80\x94 v0.1.12 local diagnostic");
  int labelled = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // A label's colon must lie inside the 20-character column, so a line whose first colon is
    // missing or further right is taken as continued text and not checked.
    if (colon == std::string::npos || colon >= 20) continue;  // the rest of a multi-line SQLite text
    ASSERT_GE(line.size(), 21u) << line;
    EXPECT_EQ(line.find_first_not_of(' ', colon + 1), 20u) << line;
    ++labelled;
  }
  // A lower bound, so that lines which appear only in some runs, such as repair_indexes, do not
  // break the check. It also keeps a report with no labelled lines from passing.
  EXPECT_GE(labelled, 9);
}

TEST(Doctor, DaemonAnswering503IsDegradedAndStillProbesTheDatabase) {
  DoctorWorld w;
  fs::create_directories(w.data);
  test::FakeDaemon daemon(w.data / "ipc.sock");
  daemon.route("GET /healthz", test::FakeDaemon::Reply::canned("HTTP/1.0 503 Service Unavailable\r\n\r\n"));
  const DoctorRun r = w.run();
  doctor_expect_aligned(r.out);
  EXPECT_EQ(doctor_value(r.out, "ipc"), "DEGRADED (UDS " + (w.data / "ipc.sock").string() + " healthz status 503)");
  // A 503 does not count as a running daemon for the integrity probe, which goes ahead and stops
  // only because there is no database file. Compare the next test, where a 200 skips the probe.
  EXPECT_EQ(doctor_value(r.out, "integrity"), "skipped (DB not found at " + (w.data / "agent.db").string() + ")");
  EXPECT_EQ(doctor_value(r.out, "summary"), "DEGRADED");
  EXPECT_EQ(doctor_value(r.out, "next_action"), "inspect daemon logs; restart with `tavrel-zizaru serve`");
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].head, "GET /healthz HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(Doctor, HealthyDaemonSkipsIntegrityAndExitsZero) {
  DoctorWorld w;
  // This daemon listens on loopback TCP. The world has no ipc.sock, so the doctor uses the address
  // from the environment.
  test::FakeDaemon daemon;
  daemon.route("GET /healthz", test::FakeDaemon::Reply::canned("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  w.env["TAVREL_IPC_ADDR"] = daemon.address();
  const DoctorRun r = w.run();
  doctor_expect_aligned(r.out);
  EXPECT_EQ(doctor_value(r.out, "ipc"), "OK (" + daemon.address() + ")");
  EXPECT_EQ(doctor_value(r.out, "integrity"),
            "skipped (daemon is running; stop daemon and re-run doctor for SQLite integrity probe)");
  EXPECT_EQ(doctor_value(r.out, "summary"), "HEALTHY");
  EXPECT_EQ(doctor_value(r.out, "next_action"), "none");
  EXPECT_EQ(r.status, 0);
}

TEST(Doctor, StaleSocketFailsOnTheSocketWithoutTryingTcp) {
  DoctorWorld w;
  fs::create_directories(w.data);
  test::leave_stale_socket(w.data / "ipc.sock");
  // A healthy daemon is offered on TCP on purpose: if the doctor fell back to it after the socket
  // failed, the ipc line would read OK and the connection count would not be 0.
  test::FakeDaemon tcp;
  tcp.route("GET /healthz", test::FakeDaemon::Reply::canned("HTTP/1.0 200 OK\r\n\r\n"));
  w.env["TAVREL_IPC_ADDR"] = tcp.address();
  const DoctorRun r = w.run();
  // Searching backwards from position 0 is a prefix test. The rest of the line is the system's
  // error text, which is not pinned here.
  EXPECT_EQ(doctor_value(r.out, "ipc").rfind("NOT RUNNING (UDS connect failed: ", 0), 0u) << r.out;
  EXPECT_EQ(tcp.connections(), 0u);
  EXPECT_EQ(r.status, 2);
}

TEST(Doctor, SocketPeerWithoutAStatusLineIsNotRunning) {
  using Reply = test::FakeDaemon::Reply;
  // In each case the connection succeeds but no status code arrives: no bytes at all, a first line
  // without a second word, or a peer that never answers and is ended by the 300 ms limit set
  // below.
  const std::pair<const char*, Reply> cases[] = {
      {"closes at once", Reply::canned("")},
      {"one token", Reply::canned("HTTP/1.0\r\n\r\n")},
      {"silent", Reply::canned("").silence()},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    DoctorWorld w;
    w.probe_timeout = std::chrono::milliseconds(300);
    fs::create_directories(w.data);
    test::FakeDaemon daemon(w.data / "ipc.sock");
    daemon.route("GET /healthz", reply);
    const DoctorRun r = w.run();
    EXPECT_EQ(doctor_value(r.out, "ipc"), "NOT RUNNING (UDS connect ok but no HTTP status returned)");
    EXPECT_EQ(r.status, 2);
  }
}

TEST(Doctor, NothingListeningEndsWithStatusTwoUnderAHealthyVerdict) {
  DoctorWorld w;
  const DoctorRun r = w.run();
  doctor_expect_aligned(r.out);
  EXPECT_EQ(doctor_value(r.out, "identity"), "OK (auto-passphrase 0600)");
  EXPECT_EQ(doctor_value(r.out, "ipc").rfind("NOT RUNNING (TCP IPC unreachable: ", 0), 0u) << r.out;
  // The verdict and the exit status are separate: an absent daemon does not lower the summary, yet
  // it gives status 2 and the advice to start it.
  EXPECT_EQ(doctor_value(r.out, "summary"), "HEALTHY");
  EXPECT_EQ(doctor_value(r.out, "next_action"), "start daemon: `tavrel-zizaru serve`");
  EXPECT_EQ(doctor_value(r.out, "local_mesh"),
            "OFF (feature not compiled) (peers=0; feature=phase2-local-mesh OFF; runtime_flag=local_mesh_enabled; W79 "
            "Path A \xE2\x80\x94 per-process socket)");
  EXPECT_EQ(r.status, 2);
}

TEST(Doctor, IdentityFileStates) {
  {
    DoctorWorld w;
    fs::remove(w.home / ".tavrel" / "auto-passphrase");
    const DoctorRun r = w.run();
    EXPECT_EQ(doctor_value(r.out, "identity"), "MISSING (auto-passphrase not found)");
    EXPECT_EQ(doctor_value(r.out, "summary"), "DEGRADED");
    // Nothing is listening in this world either, so the identity advice takes precedence over the
    // advice to start the daemon.
    EXPECT_EQ(doctor_value(r.out, "next_action"), "run `tavrel-zizaru serve` once to bootstrap the auto-passphrase");
  }
  {
    DoctorWorld w;
    fs::permissions(w.home / ".tavrel" / "auto-passphrase", fs::perms(0644));
    const DoctorRun r = w.run();
    EXPECT_EQ(doctor_value(r.out, "identity"), "DEGRADED (auto-passphrase mode 644, expected 0600)");
    EXPECT_EQ(doctor_value(r.out, "next_action"), "chmod 600 ~/.tavrel/auto-passphrase");
  }
}

TEST(Doctor, ClockBoundaryOnTheManualClock) {
  // 1704067200 is midnight UTC on 1 January 2024. One second earlier is degraded, and the boundary
  // itself is accepted. With a healthy daemon, the degraded clock gives exit status 1 and not 2.
  const std::pair<std::int64_t, std::string> cases[] = {
      {1704067199, "DEGRADED (system time pre-2024 \xE2\x80\x94 clock may be wrong)"},
      {1704067200, "OK (1704067200 epoch seconds)"},
  };
  for (const auto& [secs, expected] : cases) {
    DoctorWorld w;
    test::FakeDaemon daemon;  // healthy, so that no earlier check claims the suggestion
    daemon.route("GET /healthz", test::FakeDaemon::Reply::canned("HTTP/1.0 204 No Content\r\n\r\n"));
    w.env["TAVREL_IPC_ADDR"] = daemon.address();
    w.clock.set_system(base::SystemTime{std::chrono::seconds{secs}});
    const DoctorRun r = w.run();
    EXPECT_EQ(doctor_value(r.out, "clock_drift"), expected);
    EXPECT_EQ(doctor_value(r.out, "summary"), secs < 1704067200 ? "DEGRADED" : "HEALTHY");
    EXPECT_EQ(doctor_value(r.out, "next_action"), secs < 1704067200 ? "sync system clock (chronyd/timedatectl)" : "none");
    EXPECT_EQ(r.status, secs < 1704067200 ? 1 : 0);
  }
}

TEST(Doctor, ProxyLineNeverShowsUserInformation) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // The first row shows that an empty HTTPS_PROXY still wins over the lower-case name and means no
  // proxy. The third replaces user name and password with ***, and the last shows that HTTP_PROXY
  // is not consulted.
  const Case cases[] = {
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://p:3128"}}, "not configured (direct connect)"},
      {{{"https_proxy", "http://p:3128"}}, "configured (http://p:3128)"},
      {{{"HTTPS_PROXY", "http://u:pw-7f3a@h:3128"}}, "configured (http://***@h:3128)"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "not configured (direct connect)"},
  };
  for (const auto& c : cases) {
    DoctorWorld w;
    for (const auto& [name, value] : c.vars) w.env[name] = value;
    const DoctorRun r = w.run();
    EXPECT_EQ(doctor_value(r.out, "proxy"), c.expected);
    EXPECT_EQ(r.out.find("pw-7f3a"), std::string::npos) << r.out;
  }
}

TEST(Doctor, ExecutableDigestAgainstTheManifest) {
  DoctorWorld w;
  const fs::path exe = w.root / "exe";
  std::ofstream(exe, std::ios::binary) << std::string(200'000, 'z');  // several read pieces
  // SHA-256 of 200,000 'z' bytes, computed apart from the code under test.
  std::array<unsigned char, 32> digest;
  const std::string bytes(200'000, 'z');
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
  std::string upper(hex);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const fs::path manifest = w.home / ".tavrel" / "manifest.json";
  // No executable is set yet, and still the line speaks of the manifest: its absence is enough to
  // skip the check.
  EXPECT_EQ(doctor_value(w.run().out, "binary_sha"), "skipped (no manifest.json at " + manifest.string() + ")");
  w.executable = exe;
  std::ofstream(manifest) << R"({"sha256":")" << hex << R"("})";
  EXPECT_EQ(doctor_value(w.run().out, "binary_sha"), "OK (matches a sha256 in ~/.tavrel/manifest.json)");
  // The same digest in upper case is not a match, so the hex text is compared case-sensitively and
  // a manifest must list it in lower case.
  std::ofstream(manifest, std::ios::trunc) << R"({"sha256":")" << upper << R"("})";
  EXPECT_EQ(doctor_value(w.run().out, "binary_sha"), "WARN (no match in manifest.json; may be a side-loaded build)");
  // On Linux a directory can be opened for reading, but the read fails with EISDIR, error 21. The
  // manifest is still there, so the check gets as far as the executable.
  w.executable = w.root.path();  // a directory where the executable should be
  const DoctorRun r = w.run();
  EXPECT_EQ(doctor_value(r.out, "binary_sha"), "DEGRADED (cannot read own exe: Is a directory (os error 21))");
  EXPECT_EQ(doctor_value(r.out, "summary"), "DEGRADED");
}

TEST(Doctor, PluginEntryInOpenclawConfig) {
  DoctorWorld w;
  EXPECT_EQ(doctor_value(w.run().out, "plugin"), "unknown (no openclaw.json \xE2\x80\x94 Hermes-only install?)");
  fs::create_directories(w.home / ".openclaw");
  // A longer name that begins with "tavrel" must not count as the plugin's entry.
  std::ofstream(w.home / ".openclaw" / "openclaw.json") << R"({"plugins":{"tavrelx":{}}})";
  EXPECT_EQ(doctor_value(w.run().out, "plugin"), "not configured (openclaw.json has no tavrel entry)");
  std::ofstream(w.home / ".openclaw" / "openclaw.json", std::ios::trunc) << R"({"plugins":{"tavrel":{}}})";
  EXPECT_EQ(doctor_value(w.run().out, "plugin"), "OK (tavrel entry present in openclaw.json)");
}

TEST(Doctor, CleanDatabaseNeedsNoRepair) {
  DoctorWorld w;
  w.make_database();
  const DoctorRun r = w.run(true);
  EXPECT_EQ(doctor_value(r.out, "integrity"), "OK (PRAGMA quick_check reports ok)");
  EXPECT_EQ(doctor_value(r.out, "repair_indexes"),
            "skipped (PRAGMA quick_check reported ok \xE2\x80\x94 nothing to repair)");
  // A world with no database file gets the same repair line as a clean one, since there is no
  // index to rebuild.
  const DoctorRun without_db = [] {
    DoctorWorld empty;
    return empty.run(true);
  }();
  EXPECT_EQ(doctor_value(without_db.out, "repair_indexes"),
            "skipped (PRAGMA quick_check reported ok \xE2\x80\x94 nothing to repair)");
}

TEST(Doctor, ProbeWithoutItsKeySkips) {
  DoctorWorld w;
  w.make_database();
  // This is the passphrase file in the data directory, not the one under the home directory that
  // the identity line reports. The case also relies on TAVREL_MASTER_PASSPHRASE being unset in the
  // test process, as the next test shows that it would open the store.
  fs::remove(w.data / "auto-passphrase");
  const IntegrityProbe probe = probe_db_integrity(w.data, doctor_cheap_deriver());
  EXPECT_EQ(probe.kind, IntegrityProbe::Kind::kSkipped);
  EXPECT_EQ(probe.detail.rfind("keystore unavailable: passphrase resolution failed for data dir ", 0), 0u)
      << probe.detail;
  const DoctorRun r = w.run(true);
  // A skipped probe says nothing about the indexes, so the repair is refused rather than tried or
  // reported as unnecessary.
  EXPECT_EQ(doctor_value(r.out, "repair_indexes"),
            "REFUSED (PRAGMA quick_check was skipped \xE2\x80\x94 cannot determine whether repair is needed; "
            "resolve the probe failure first)");
  EXPECT_EQ(doctor_value(r.out, "next_action"),
            "resolve the cause of the integrity probe Skipped result before attempting --repair-indexes");
}

// The probe only reads: the environment's passphrase opens the key store but is never written out
// as the passphrase file, and a data directory without a key file is named and left as it was.
TEST(Doctor, ProbeWritesNoKeyFiles) {
  DoctorWorld w;
  ::setenv("TAVREL_MASTER_PASSPHRASE", "doctor passphrase", 1);
  w.make_database();
  // Removing a file that is not there is no error, so this holds whether or not creating the store
  // wrote one. From here only the environment can supply the passphrase.
  fs::remove(w.data / "auto-passphrase");
  const IntegrityProbe probe = probe_db_integrity(w.data, doctor_cheap_deriver());
  ::unsetenv("TAVREL_MASTER_PASSPHRASE");
  EXPECT_EQ(probe.kind, IntegrityProbe::Kind::kOk) << probe.detail;
  EXPECT_FALSE(fs::exists(w.data / "auto-passphrase"));

  fs::remove(w.data / "master_key.enc");
  const IntegrityProbe keyless = probe_db_integrity(w.data, doctor_cheap_deriver());
  EXPECT_EQ(keyless.kind, IntegrityProbe::Kind::kSkipped);
  // By now the variable and the passphrase file are gone too, yet the message names the key file,
  // so that file is looked for before the passphrase is resolved.
  EXPECT_EQ(keyless.detail, "keystore unavailable: no agent in data directory " + w.data.string() + ": " +
                                (w.data / "master_key.enc").string() + " not found");
  EXPECT_FALSE(fs::exists(w.data / "auto-passphrase"));
  EXPECT_FALSE(fs::exists(w.data / "master_key.enc"));
}

// The data directory's name holds a quote, which VACUUM INTO must receive doubled.
TEST(Doctor, DamagedIndexIsRepairedBehindAKeyedPrivateBackup) {
  DoctorWorld w;
  // The field and the environment entry must change together and before the database is made:
  // make_database() writes to `data`, while the doctor finds the directory through the
  // environment.
  w.data = w.root / "it's data";
  w.env["TAVREL_DATA_DIR"] = w.data.string();
  w.make_damaged_database();

  const DoctorRun diagnosis = w.run();
  doctor_expect_aligned(diagnosis.out);
  EXPECT_EQ(doctor_value(diagnosis.out, "integrity").rfind("DEGRADED (", 0), 0u) << diagnosis.out;
  EXPECT_NE(diagnosis.out.find("Fragmentation of 0 bytes reported as 5 on page"), std::string::npos) << diagnosis.out;
  EXPECT_EQ(doctor_value(diagnosis.out, "next_action"),
            "stop the daemon (if it is up), then run `tavrel-zizaru doctor --repair-indexes` to rebuild secondary "
            "indexes");
  EXPECT_EQ(doctor_line(diagnosis.out, "repair_indexes"), "<no repair_indexes line>");

  // Must be read before the repair, which uses the number in its backup name. Clock, process id
  // and counter together then give the exact path in advance.
  const std::uint64_t counter = peek_reindex_backup_counter();
  const DoctorRun repair = w.run(true);
  doctor_expect_aligned(repair.out);
  const fs::path backup =
      reindex_backup_path(w.data / "agent.db", w.clock.system_now(), ::getpid(), counter);
  EXPECT_EQ(backup.filename().string(),
            "tavrel-reindex-backup-1750000000-000000000-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter) + ".db");
  EXPECT_EQ(doctor_value(repair.out, "repair_indexes"),
            "OK (REINDEX completed; pre-repair backup at " + backup.string() + ")");
  EXPECT_EQ(doctor_value(repair.out, "integrity_recheck"), "OK (PRAGMA quick_check reports ok after REINDEX)");
  EXPECT_EQ(doctor_value(repair.out, "summary"), "HEALTHY");
  EXPECT_EQ(doctor_value(repair.out, "next_action"), "start daemon: `tavrel-zizaru serve`");
  // The repair succeeded and the summary is healthy, but no daemon is running, so the status is
  // still 2.
  EXPECT_EQ(repair.status, 2);
  EXPECT_EQ(probe_db_integrity(w.data, doctor_cheap_deriver()).kind, IntegrityProbe::Kind::kOk);

  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening without a key succeeds; only the first read of the encrypted pages fails. The check is
  // therefore made on a query and not on the open.
  auto unkeyed = agent::Database::open_read_only(backup, std::nullopt);
  ASSERT_TRUE(unkeyed.has_value());
  EXPECT_FALSE((*unkeyed)->with_connection([](agent::Connection& c) {
    return c.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  }).has_value());
  const auto key = w.db_key();
  auto keyed = agent::Database::open_read_only(backup, key.span());
  ASSERT_TRUE(keyed.has_value());
  auto rows = (*keyed)->with_connection(
      [](agent::Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM doctor_t"); });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(**rows, 3);
}

TEST(Doctor, TakenBackupNameAbortsBeforeTheCopy) {
  DoctorWorld w;
  w.make_damaged_database();
  // Works out the name the next repair will choose and occupies it. This depends on the manual
  // clock standing still and on no other repair running in between.
  const fs::path taken = reindex_backup_path(w.data / "agent.db", w.clock.system_now(), ::getpid(),
                                             peek_reindex_backup_counter());
  std::ofstream(taken) << "keep me";
  const DoctorRun r = w.run(true);
  EXPECT_EQ(doctor_value(r.out, "repair_indexes"),
            "FAILED (backup path " + taken.string() +
                " already exists; aborting REINDEX to preserve the existing backup)");
  EXPECT_EQ(doctor_value(r.out, "next_action"),
            "REINDEX failed; do not run again with --repair-indexes; surface the error to support");
  EXPECT_EQ(doctor_value(r.out, "summary"), "DEGRADED");
  EXPECT_EQ(doctor_read_bytes(taken), "keep me");
  // The index is still damaged, so the run stopped before REINDEX as well as before the copy.
  EXPECT_EQ(probe_db_integrity(w.data, doctor_cheap_deriver()).kind, IntegrityProbe::Kind::kCorrupt);
}

// A daemon that answers at all, or that holds the instance lock, may still write the database.
TEST(Doctor, RepairRefusedWhileADaemonAnswersOrHoldsTheLock) {
  enum class Holder { kAnswering503, kLockHeldByChild };
  for (const Holder holder : {Holder::kAnswering503, Holder::kLockHeldByChild}) {
    SCOPED_TRACE(holder == Holder::kAnswering503 ? "503" : "lock");
    DoctorWorld w;
    w.make_damaged_database();
    const fs::path db = w.data / "agent.db";
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    const std::string bytes_before = doctor_read_bytes(db);

    // Declared outside the branches so that the chosen holder stays active through the run and the
    // checks. Being declared after `w`, both are released before the temporary directory is
    // removed.
    std::optional<test::FakeDaemon> daemon;
    std::optional<test::HeldLock> lock;
    if (holder == Holder::kAnswering503) {
      daemon.emplace(w.data / "ipc.sock");
      daemon->route("GET /healthz", test::FakeDaemon::Reply::canned("HTTP/1.0 503 Service Unavailable\r\n\r\n"));
    } else {
      lock.emplace(w.data / "zizaru.lock");
      // Without a lock that is really held, the repair would go ahead and the case would test
      // nothing.
      ASSERT_TRUE(lock->held());
    }
    const DoctorRun r = w.run(true);
    EXPECT_EQ(doctor_value(r.out, "repair_indexes"),
              "REFUSED (daemon is running \xE2\x80\x94 stop daemon first; `tavrel-zizaru doctor --repair-indexes` "
              "needs an exclusive SQLite write lock)");
    EXPECT_EQ(doctor_value(r.out, "next_action"),
              "stop daemon (systemctl/launchctl), then re-run `tavrel-zizaru doctor --repair-indexes`");
    EXPECT_EQ(doctor_value(r.out, "summary"), "DEGRADED");
    EXPECT_EQ(r.status, 2);
    struct stat after {};
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    // The inode shows that the file was not replaced by another, and the byte comparison below
    // that it was not changed in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(doctor_read_bytes(db), bytes_before);
    for (const auto& entry : fs::directory_iterator(w.data)) {
      // The refusal has to come before the backup step, so no backup file may be left in the
      // directory.
      EXPECT_EQ(entry.path().filename().string().rfind("tavrel-reindex-backup-", 0), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru
