#pragma once
// The Hermes push IPC files: the "hermes/" entries of the release manifest's "aux_files", fetched
// one after the other, each checked against its SHA-256 before any is used, then written into
// ~/.hermes/tavrel-push-ipc with a LaunchAgent that keeps the hook running. The manifest is the
// one the install command verifies; when it lists Hermes files its signature is checked here too,
// so an unsigned file can never steer what gets downloaded and made executable.
//
// Blocking: each download runs on a single-threaded runtime of its own on the calling thread, and
// `launchctl` is waited for. Call from one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/expected.hpp"
#include "zizaru/relay/release_fetch.hpp"

namespace tavrel::zizaru::installers {

inline constexpr std::string_view kPushIpcDir = "~/.hermes/tavrel-push-ipc";
inline constexpr std::string_view kPushIpcLabel = "com.tavrel.push-ipc";
inline constexpr std::chrono::seconds kAuxFetchTimeout{30};
inline constexpr std::uint64_t kAuxBodyLimit = 64ULL * 1024 * 1024;

// One Hermes entry of the manifest; `sha256` in lower case, `size` read but unused.
struct AuxFileEntry {
  std::string path;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const AuxFileEntry&) const = default;
};

// One downloaded file whose digest matched its entry.
struct VerifiedAuxFile {
  std::string path;  // as in the manifest
  std::string content;
};

// The Hermes entries of `<data_dir>/manifest.json` in manifest order; an absent file gives none.
// When any entry is a Hermes one the text must verify against `public_key_hex` (none: the key
// built into the program). Errors: "read manifest {path}: {e}", "parse manifest {path}: {e}",
// "manifest {path}: {verification error}", "aux_files entry missing 'path'",
// "aux_files entry {path} missing 'url'", "aux_files entry {path} missing 'sha256'",
// "aux_files entry {path} has an unsafe path".
base::Expected<std::vector<AuxFileEntry>, std::string> read_hermes_aux_files(
    const std::filesystem::path& data_dir, const std::optional<std::string>& public_key_hex = std::nullopt);

// The dry run's line for one entry, line feed included.
std::string aux_plan_line(const AuxFileEntry& entry);

// How files are fetched. Production uses the defaults; tests point at their own server.
struct AuxFetchSettings {
  std::vector<std::string> root_pems;  // empty: the compiled-in roots
  ReleaseProxyChooser proxy = environment_release_proxy();
  std::chrono::milliseconds timeout = kAuxFetchTimeout;  // per request, as a whole
  std::uint64_t body_limit = kAuxBodyLimit;
};

// GET `url`: the body of a 2xx answer. Errors: "GET {url}: {e}", "GET {url} returned HTTP {status}",
// "read body {url}: {e}", "build download runtime: {e}".
base::Expected<std::string, std::string> fetch_aux_file(const AuxFetchSettings& settings, const std::string& url);

// Fetches every entry in order and checks its digest; the first failure ends the run (later
// entries are not fetched). Progress goes to `err`. Error: fetch_aux_file's, or
// "aux_file SHA-256 mismatch for {path}: expected {digest}, got {computed}. No retry. Re-run
// install.sh to fetch a signed manifest."
base::Expected<std::vector<VerifiedAuxFile>, std::string> verify_hermes_aux_files(
    const std::vector<AuxFileEntry>& entries, std::ostream& err, const AuxFetchSettings& settings = {});

// Writes each file under the push IPC directory with mode 0700 and, when one is "hook.py",
// registers the LaunchAgent (whose problems are only warnings on `err`). `env` gives HOME and the
// PATH `launchctl` is found on. Errors: "mkdir {dir}: {e}", "atomic write {target}: {e}",
// "stat {target}: {e}", "chmod {target}: {e}"; files written before stay.
base::Expected<void, std::string> install_hermes_aux_files(const std::vector<VerifiedAuxFile>& files,
                                                           const base::EnvReader& env, std::ostream& err);

}  // namespace tavrel::zizaru::installers
