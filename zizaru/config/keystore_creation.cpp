/*
 * Chooses the passphrase for a data directory and builds a key store over the directory's
 * encrypted key file. create_keystore walks four steps in order and the first that applies
 * decides; on the way it may write the passphrase file, from the environment or freshly generated.
 * open_existing_keystore uses the same sources but stops where something would have to be created.
 * Processes meet only through the files in the directory, so each write of the passphrase file
 * must cope with another process having written it first.
 */
#include "zizaru/config/keystore_creation.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace tavrel::zizaru {
namespace fs = std::filesystem;
namespace log = base::log;
namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::config";

// Any stat failure counts as absent. Links are followed, so a dangling link is absent too.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<agent::PassphraseKeyStore> make_store(const fs::path& key_file, std::span<const std::uint8_t> pass,
                                                      const agent::PassphraseDeriver& deriver) {
  return std::make_shared<agent::PassphraseKeyStore>(key_file, pass, deriver);
}

// Reads the passphrase file into locked memory. Plain read(2) calls, so that something that is not
// a regular file (a directory, say) reports the system's error instead of a bogus stream size.
base::Expected<base::LockedSecret, std::string> read_secret_file(const fs::path& path) {
  // Takes the error number as an argument because close may change errno; the callers that close
  // first save it beforehand.
  const auto failed = [&](int e) {
    return base::unexpected(
        fmt::format("failed to read {}: {}", path.string(), std::error_code(e, std::generic_category()).message()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return failed(e);
  }
  // Sized from fstat before reading, so the secret goes straight into locked memory without a
  // growing buffer that would leave copies behind. Bytes added to the file after this point are
  // not read.
  base::LockedSecret buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    // A signal interrupted the call before it read anything, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
    // End of file before the expected size; the shorter result is handled after the loop.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == buffer.size()) return buffer;
  return base::LockedSecret(buffer.span().first(got));  // the file shrank while it was read
}

// Builds the store from the passphrase file alone. It does not test the passphrase against an
// existing key file, so a wrong one is not noticed here.
KeyStoreCreation step2_read_file(const fs::path& key_file, const fs::path& pass_file,
                                 const agent::PassphraseDeriver& deriver) {
  log::info(kTarget, fmt::format("create_keystore step 2: auto-passphrase file found at {}", pass_file.string()));
  auto secret = read_secret_file(pass_file);
  if (!secret) return base::unexpected(std::move(secret).error());
  // An empty file is an error rather than a reason to generate a new passphrase, which could not
  // open data encrypted under the old one.
  if (secret->empty()) return base::unexpected(fmt::format("auto-passphrase file is empty: {}", pass_file.string()));
  log::info(kTarget, "using PassphraseKeyStore (auto-passphrase)");
  // The bytes are used as they stand, with no trimming: a line feed at the end of the file would
  // be part of the passphrase.
  return make_store(key_file, secret->span(), deriver);
}

// Saves the environment's passphrase so that later starts can do without the variable. This is
// best effort: each failure is logged and the caller goes on with the store it already has. An
// existing passphrase file is never replaced.
void materialize(const fs::path& data_dir, const fs::path& pass_file, std::span<const std::uint8_t> passphrase) {
  if (const std::error_code ec = agent::create_private_dir(data_dir)) {
    log::warn(kTarget, fmt::format("failed to create data dir {} before materializing auto-passphrase: {}; continuing "
                                   "with env-only keystore",
                                   data_dir.string(), ec.message()));
    return;
  }
  const fs::path temp = agent::temp_sibling(pass_file);
  bool open_failed = false;
  // The full content is written under a temporary name first, so the final name never shows a
  // half-written passphrase to another process.
  auto written = agent::write_synced_temp(temp, passphrase, &open_failed);
  if (!written) {
    log::warn(kTarget, open_failed
                           ? fmt::format("failed to materialize auto-passphrase at {}: {}; continuing with env-only "
                                         "keystore",
                                         pass_file.string(), written.error().message())
                           : fmt::format("failed to write materialized auto-passphrase at {}: {}; continuing with "
                                         "env-only keystore",
                                         pass_file.string(), written.error().message()));
    return;
  }
  // Unlike rename, link fails with EEXIST when the target exists, so the first writer's file stays
  // in place.
  const int rc = ::link(temp.c_str(), pass_file.c_str());
  // Saved before unlink, which may overwrite errno. Removing the temporary name leaves the content
  // reachable through the linked one.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (link_errno == EEXIST) {
      log::info(kTarget, fmt::format("auto-passphrase materialized by concurrent process at {}; using existing file",
                                     pass_file.string()));
    } else {
      log::warn(kTarget, fmt::format("failed to materialize auto-passphrase at {}: {}; continuing with env-only keystore",
                                     pass_file.string(), std::error_code(link_errno, std::generic_category()).message()));
    }
    return;
  }
  log::info(kTarget, fmt::format("materialized auto-passphrase from TAVREL_MASTER_PASSPHRASE env to {}", pass_file.string()));
}

// Names the artifact that blocked the start and the ways out. It holds paths only, so it can be
// shown or logged.
std::string fail_closed_text(const fs::path& data_dir, const fs::path& pass_file, const fs::path& artifact) {
  return fmt::format(
      "passphrase resolution failed for data dir {}\n"
      "fallback steps attempted:\n"
      "- TAVREL_MASTER_PASSPHRASE env var: not set\n"
      "- auto-passphrase file: not found at {}\n"
      "- legacy artifact found: {}\n"
      "recovery options:\n"
      "- set TAVREL_MASTER_PASSPHRASE to the original passphrase\n"
      "- or run `tavrel-zizaru reset --dry-run` to preview, then `tavrel-zizaru reset --data-only` (keeps existing "
      "passphrase) or `tavrel-zizaru reset --full` (new passphrase) to start fresh",
      data_dir.string(), pass_file.string(), artifact.string());
}

// TAVREL_MASTER_PASSPHRASE when set, valid UTF-8 and not empty.
std::optional<std::string_view> env_passphrase() {
  const char* raw = std::getenv("TAVREL_MASTER_PASSPHRASE");
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  if (value.empty() || !base::is_valid_utf8(value)) return std::nullopt;
  // The view points into the environment itself, so it holds only while the variable is left
  // unchanged.
  return value;
}

}  // namespace

KeyStoreCreation open_existing_keystore(const fs::path& data_dir, bool independent_profile,
                                        agent::PassphraseDeriver deriver) {
  const fs::path key_file = data_dir / "master_key.enc";
  const fs::path pass_file = data_dir / "auto-passphrase";
  // Tested before the passphrase sources, so a directory without an agent is reported as such and
  // not as a missing passphrase.
  if (!path_exists(key_file)) {
    return base::unexpected(
        fmt::format("no agent in data directory {}: {} not found", data_dir.string(), key_file.string()));
  }
  // An independent profile passes over the variable and depends on its own passphrase file.
  if (const auto env = env_passphrase(); env && !independent_profile) return make_store(key_file, bytes_of(*env), deriver);
  if (path_exists(pass_file)) return step2_read_file(key_file, pass_file, deriver);
  return base::unexpected(fail_closed_text(data_dir, pass_file, key_file));
}

KeyStoreCreation create_keystore(const fs::path& data_dir, bool independent_profile, agent::PassphraseDeriver deriver) {
  const fs::path key_file = data_dir / "master_key.enc";
  const fs::path pass_file = data_dir / "auto-passphrase";

  // Step 1: the environment.
  std::optional<std::string_view> env = env_passphrase();
  if (env && independent_profile) {
    log::warn(kTarget,
              "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env ignored for Independent profile mode (ADR-051 "
              "\xC2\xA7"
              "2.3a \xE2\x80\x94 per-profile passphrase isolation). Falling through to auto-passphrase file (step 2), "
              "legacy fail-close (step 3), or random-gen (step 4).");
    // From here on the variable counts as missing, so control goes on to the passphrase file.
    env.reset();
  }
  if (!env) {
    log::info(kTarget, "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env var missing");
  } else {
    log::info(kTarget, "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env var set");
    const auto passphrase = bytes_of(*env);
    auto store = make_store(key_file, passphrase, deriver);
    // With a key file present the passphrase must prove itself before it is written to disk.
    // Saving a wrong one would make later starts without the variable fail at step 2. Without a
    // key file there is nothing to test against.
    if (path_exists(key_file)) {
      // The check's derivation is kept: the store that tested the passphrase is the one returned.
      auto loaded = store->load_master_key();
      if (!loaded) {
        return base::unexpected(fmt::format(
            "TAVREL_MASTER_PASSPHRASE cannot decrypt existing {}; refusing to materialize it into auto-passphrase: {}",
            key_file.string(), loaded.error().display()));
      }
    }
    // The environment's passphrase is used even when the file exists. The file is not read or
    // compared here, and the warning is the only effect.
    if (path_exists(pass_file)) {
      log::warn(kTarget, fmt::format("TAVREL_MASTER_PASSPHRASE env var is set while {} is also available; remove the env "
                                     "var from your agent host config for 0600-only storage. See "
                                     "docs/runbooks/hermes-passphrase-cleanup.md",
                                     pass_file.string()));
    } else {
      materialize(data_dir, pass_file, passphrase);
    }
    return store;
  }

  // Step 2: the passphrase file.
  if (path_exists(pass_file)) return step2_read_file(key_file, pass_file, deriver);
  log::info(kTarget, fmt::format("create_keystore step 2: auto-passphrase file missing at {}", pass_file.string()));

  // Step 3: never invent a passphrase for a directory that already holds encrypted data.
  for (const fs::path& artifact : {key_file, data_dir / "master.key.dpapi", data_dir / "agent.db"}) {
    if (!path_exists(artifact)) continue;
    // A concurrent first start may have written both files since step 2.
    if (path_exists(pass_file)) return step2_read_file(key_file, pass_file, deriver);
    log::info(kTarget, fmt::format("create_keystore step 3: legacy artifact found at {}", artifact.string()));
    return base::unexpected(fail_closed_text(data_dir, pass_file, artifact));
  }
  log::info(kTarget, "create_keystore step 3: no legacy artifact found");

  // Step 4: first run.
  log::info(kTarget, "create_keystore step 4: first-run generation triggered");
  // Reached only when neither a passphrase file nor encrypted data was found, so creating the
  // directory and a new passphrase hides nothing that exists.
  if (const std::error_code ec = agent::create_private_dir(data_dir)) return base::unexpected(ec.message());
  base::SecretArray<32> random;
  base::random_bytes(random.span());
  std::array<char, 45> encoded{};  // 44 characters and the terminator sodium writes
  // 32 bytes make 11 groups of up to three, at 4 characters each: 44 with the padding.
  sodium_bin2base64(encoded.data(), encoded.size(), random.data(), random.size(), sodium_base64_VARIANT_ORIGINAL);
  // Leaves out the terminator, so the file and the store get the same 44 bytes that a later start
  // will read back.
  const std::span<const std::uint8_t> passphrase(reinterpret_cast<const std::uint8_t*>(encoded.data()), 44);
  auto created = agent::create_file_exclusively(pass_file, passphrase);
  if (!created) {
    // The encoded text lies in ordinary stack memory, so it is wiped before each of the three
    // returns that follow the encoding.
    sodium_memzero(encoded.data(), encoded.size());
    return base::unexpected(created.error().message());
  }
  // Another process won the race. Its passphrase must be used and this one dropped, or the two
  // would derive different keys for one directory.
  if (created->outcome == agent::LinkOutcome::kAlreadyExists) {
    sodium_memzero(encoded.data(), encoded.size());
    log::info(kTarget, fmt::format("auto-passphrase created by concurrent process at {}; using existing file",
                                   pass_file.string()));
    return step2_read_file(key_file, pass_file, deriver);
  }
  log::info(kTarget, "generated auto-passphrase for first run");
  // The file is in place before the store is built, so a key is not created under a passphrase
  // that was never saved.
  auto store = make_store(key_file, passphrase, deriver);
  sodium_memzero(encoded.data(), encoded.size());
  return store;
}

}  // namespace tavrel::zizaru
