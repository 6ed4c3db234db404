/*
 * Handles the auxiliary files that a manifest lists for Hermes, from the list to the running
 * agent. Reading the manifest yields entries whose signature, fields and paths have been checked.
 * Verification downloads them and compares digests, keeping the contents in memory. Installation
 * writes those same contents to the push IPC directory and registers hook.py with launchd. The
 * steps must run in this order, because the later ones rely on the path and digest checks of the
 * earlier ones.
 */
#include "zizaru/installers/hermes_aux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/host_adapters/host_file.hpp"
#include "agent/services/upgrade/manifest.hpp"
#include "agent/skills/package.hpp"
#include "base/file_bytes.hpp"
#include "base/os_error.hpp"
#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "zizaru/installers/home_paths.hpp"
#include "zizaru/installers/launchd.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using agent::skills::path_text;

namespace {

constexpr std::string_view kHermesPrefix = "hermes/";
constexpr std::size_t kDigestShown = 16;

base::Expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) return base::unexpected(base::os_error_text(bytes.error()));
  return std::move(*bytes);
}

// Decides whether the manifest needs its signature checked, so it must accept any element without
// throwing. The string test precedes get_ref, which throws on another type.
bool is_hermes_path(const nlohmann::ordered_json& element) {
  if (!element.is_object()) return false;
  const auto path = element.find("path");
  return path != element.end() && path->is_string() && path->get_ref<const std::string&>().starts_with(kHermesPrefix);
}

// The part of a Hermes path below the push IPC directory; false when it could leave it.
bool is_safe_remainder(std::string_view rest) {
  // A leading slash is refused because joining an absolute path to a directory discards the
  // directory.
  if (rest.empty() || rest.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    // Each part between slashes is checked: "lib/x.py" passes, "a/../b" fails at "..", and "a//b"
    // or a trailing slash fails on an empty part.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The first `count` characters of UTF-8 `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character and are not counted. With "é1" and a count
    // of 1, the two bytes of "é" count once and the cut falls before "1".
    if ((byte & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// The path must already start with the prefix: nothing is compared here, and substr throws when
// the text is shorter.
std::string_view below_prefix(std::string_view path) { return path.substr(kHermesPrefix.size()); }

base::Expected<AuxFileEntry, std::string> hermes_entry(const nlohmann::ordered_json& element, const std::string& path) {
  const auto url = element.find("url");
  if (url == element.end() || !url->is_string()) {
    return base::unexpected(fmt::format("aux_files entry {} missing 'url'", path));
  }
  const auto sha = element.find("sha256");
  if (sha == element.end() || !sha->is_string()) {
    return base::unexpected(fmt::format("aux_files entry {} missing 'sha256'", path));
  }
  // The path is checked while the manifest is read, so a bad one fails before any download and the
  // later joins can rely on it.
  if (!is_safe_remainder(below_prefix(path))) {
    return base::unexpected(fmt::format("aux_files entry {} has an unsafe path", path));
  }
  // The digest is put in lower case here because verify_hermes_aux_files compares it as plain
  // text.
  AuxFileEntry entry{path, url->get<std::string>(), base::ascii_lower(sha->get<std::string>()), 0};
  const auto size = element.find("size");
  // The size is optional: a missing, negative or fractional value leaves it at 0 and is no error.
  if (size != element.end() && size->is_number_unsigned()) entry.size = size->get<std::uint64_t>();
  return entry;
}

base::Expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  // An existing directory is not an error for create_directories, so a repeated install passes
  // here.
  fs::create_directories(dir, ec);
  if (ec) return base::unexpected(fmt::format("mkdir {}: {}", path_text(dir), base::os_error_text(ec)));
  return {};
}

base::Expected<void, std::string> write_executable(const fs::path& target, const std::string& content) {
  if (auto made = make_dirs(target.parent_path()); !made) return made;
  if (auto written = ha::atomic_write_plain(target, content); !written) return written;
  const std::string shown = path_text(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return base::unexpected(fmt::format("stat {}: {}", shown, base::os_error_text(errno)));
  }
  // Mode 0700 lets the owner alone read, write and run the file. It is set after the write, so a
  // failure here leaves the new content in place.
  if (::chmod(target.c_str(), 0700) != 0) {
    return base::unexpected(fmt::format("chmod {}: {}", shown, base::os_error_text(errno)));
  }
  return {};
}

// PATH is taken from the given reader, like the other settings of the install; when it is not set
// there, nothing is added.
base::ChildEnv launchctl_env(const base::EnvReader& env) {
  base::ChildEnv child;
  if (auto path = env("PATH")) child.set.emplace_back("PATH", *path);
  return child;
}

// RunAtLoad starts the hook as soon as launchd loads the agent, and KeepAlive starts it again when
// it exits. Both output streams go to one log file.
std::string push_ipc_plist(const fs::path& home, const fs::path& hook) {
  const std::string log = path_text(home) + "/Library/Logs/tavrel-push-ipc.log";
  return render_plist(
      {
          {"Label", std::string(kPushIpcLabel)},
          {"ProgramArguments", std::vector<std::string>{"/usr/bin/python3", path_text(hook)}},
          {"RunAtLoad", true},
          {"KeepAlive", true},
          {"StandardOutPath", log},
          {"StandardErrorPath", log},
      },
      PlistLayout::kFourSpaces);
}

// Writes the LaunchAgent and reloads it. A failure is returned for the caller's warning; a failed
// "load" exit is only reported, since launchd picks the agent up at the next login.
base::Expected<void, std::string> register_push_ipc(const fs::path& hook, const base::EnvReader& env,
                                                    std::ostream& err) {
  const fs::path home = install_home_dir(env);
  if (home.empty()) return base::unexpected(std::string("no home dir"));
  const fs::path agents = home / "Library/LaunchAgents";
  if (auto made = make_dirs(agents); !made) return made;
  // The file is named after the label that also goes into the plist, so the two stay in step when
  // the constant changes.
  const fs::path plist = agents / (std::string(kPushIpcLabel) + ".plist");
  const std::string shown = path_text(plist);
  if (auto written = ha::atomic_write_plain(plist, push_ipc_plist(home, hook)); !written) {
    return base::unexpected(fmt::format("write {}: {}", shown, written.error()));
  }
  // The agent is unloaded before it is loaded, because launchd would otherwise keep the definition
  // it already holds. The result of the unload is ignored, since on a first install there is
  // nothing to unload.
  const base::ChildEnv child_env = launchctl_env(env);
  (void)run_launchctl({"unload", shown}, child_env);
  const LaunchctlRun loaded = run_launchctl({"load", shown}, child_env);
  // Failing to start launchctl is an error, while a load that ran and failed gives a warning and
  // still counts as installed.
  if (!loaded.started) return base::unexpected("launchctl load: " + loaded.start_error);
  if (!loaded.succeeded) {
    err << "launchctl load warning (next login will pick up): " << base::to_utf8_lossy(loaded.err) << "\n";
  }
  err << "installed LaunchAgent at " << shown << "\n";
  return {};
}

}  // namespace

base::Expected<std::vector<AuxFileEntry>, std::string> read_hermes_aux_files(
    const fs::path& data_dir, const std::optional<std::string>& public_key_hex) {
  const fs::path path = data_dir / "manifest.json";
  const std::string shown = path_text(path);
  struct stat st {};
  // No manifest means no auxiliary files, so the caller goes on without them.
  if (::stat(path.c_str(), &st) != 0) return std::vector<AuxFileEntry>{};
  auto text = read_whole_file(path);
  if (!text) return base::unexpected(fmt::format("read manifest {}: {}", shown, text.error()));
  if (!base::is_valid_utf8(std::string_view(*text))) {
    return base::unexpected(fmt::format("read manifest {}: stream did not contain valid UTF-8", shown));
  }
  auto document = base::json::read_strict(*text, {.repeated = base::json::RepeatedMembers::kKeepLast});
  if (!document) return base::unexpected(fmt::format("parse manifest {}: {}", shown, document.error()));
  const nlohmann::ordered_json& root = document->json();
  std::vector<AuxFileEntry> entries;
  // A manifest without an "aux_files" array gives an empty list, and its signature is not checked.
  if (!root.is_object() || !root.contains("aux_files") || !root["aux_files"].is_array()) return entries;
  const auto& elements = root["aux_files"];

  // Hermes entries are downloaded and made executable: only a signed manifest may name them.
  if (std::any_of(elements.begin(), elements.end(), is_hermes_path)) {
    // The signature check gets the raw text that was read, the same text the entries below come
    // from. A key passed by the caller takes the place of the built-in one.
    auto verified = public_key_hex ? agent::parse_signed_manifest(*text, *public_key_hex)
                                   : agent::parse_signed_manifest(*text);
    if (!verified) return base::unexpected(fmt::format("manifest {}: {}", shown, verified.error().display()));
  }
  // One element without a string "path" fails the whole list, even when the others are well
  // formed. Elements outside "hermes/" are passed over once their path has been read.
  for (const auto& element : elements) {
    const auto path_member = element.is_object() ? element.find("path") : element.end();
    if (!element.is_object() || path_member == element.end() || !path_member->is_string()) {
      return base::unexpected(std::string("aux_files entry missing 'path'"));
    }
    const auto& entry_path = path_member->get_ref<const std::string&>();
    if (!entry_path.starts_with(kHermesPrefix)) continue;
    auto entry = hermes_entry(element, entry_path);
    if (!entry) return base::unexpected(std::move(entry).error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string aux_plan_line(const AuxFileEntry& entry) {
  // Shows the first 16 characters of the digest, enough to compare by eye; the comparison before
  // an install uses the full text.
  return fmt::format("  would download {} \u2192 verify SHA-256={}... \u2192 install at {}/{}\n", entry.url,
                     first_chars(entry.sha256, kDigestShown), kPushIpcDir, below_prefix(entry.path));
}

base::Expected<std::string, std::string> fetch_aux_file(const AuxFetchSettings& settings, const std::string& url) {
  ReleaseFetchOptions options;
  options.url = url;
  options.root_pems = settings.root_pems;
  options.timeout = settings.timeout;
  options.body_limit = settings.body_limit;
  options.user_agent = std::string(base::kProgramName) + "/" + base::kVersion;
  options.proxy = settings.proxy;
  auto response = fetch_release_response_blocking(std::move(options));
  if (!response) {
    const ReleaseFetchFailure& failure = response.error();
    // The stage selects the wording. kFetch leaves the switch and shares the "GET" message below.
    switch (failure.stage) {
      case ReleaseFetchFailure::Stage::kRuntime:
        return base::unexpected("build download runtime: " + failure.cause);
      case ReleaseFetchFailure::Stage::kBody:
        return base::unexpected(fmt::format("read body {}: {}", url, failure.cause));
      case ReleaseFetchFailure::Stage::kFetch: break;
    }
    return base::unexpected(fmt::format("GET {}: {}", url, failure.cause));
  }
  // Any status outside 200 to 299 is a failure, so an error page is not passed on as file content.
  if (response->status < 200 || response->status > 299) {
    return base::unexpected(fmt::format("GET {} returned HTTP {}", url, response->status));
  }
  return std::move(response->body);
}

base::Expected<std::vector<VerifiedAuxFile>, std::string> verify_hermes_aux_files(
    const std::vector<AuxFileEntry>& entries, std::ostream& err, const AuxFetchSettings& settings) {
  std::vector<VerifiedAuxFile> verified;
  // Files are fetched in manifest order and the first failure ends the run. The bodies gathered
  // before it are dropped, and nothing has been written to disk.
  for (const AuxFileEntry& entry : entries) {
    err << "aux_files: fetching " << entry.url << " (expect sha256=" << first_chars(entry.sha256, kDigestShown)
        << "\u2026)\n";
    // The download below blocks, so the line is flushed first to show what is being waited for.
    err.flush();
    auto body = fetch_aux_file(settings, entry.url);
    if (!body) return base::unexpected(std::move(body).error());
    const std::string computed = agent::skills::sha256_hex(*body);
    if (computed != entry.sha256) {
      return base::unexpected(fmt::format(
          "aux_file SHA-256 mismatch for {}: expected {}, got {}. No retry. Re-run install.sh to fetch a signed "
          "manifest.",
          entry.path, entry.sha256, computed));
    }
    err << "aux_files: SHA-256 match for " << entry.path << "\n";
    // The checked bytes themselves are moved into the result. The install writes them from memory,
    // so what lands on disk is what was hashed.
    verified.push_back(VerifiedAuxFile{entry.path, std::move(*body)});
  }
  return verified;
}

base::Expected<void, std::string> install_hermes_aux_files(const std::vector<VerifiedAuxFile>& files,
                                                           const base::EnvReader& env, std::ostream& err) {
  // Returns before the directory is made, so an install without auxiliary files leaves no empty
  // folder.
  if (files.empty()) return {};
  const fs::path dir = expand_home(env, kPushIpcDir);
  if (auto made = make_dirs(dir); !made) return made;
  std::optional<fs::path> hook;
  for (const VerifiedAuxFile& file : files) {
    const std::string_view rest = below_prefix(file.path);
    const fs::path target = dir / fs::path(std::string(rest));
    // A failure stops the loop, and files written before it stay where they are; running the
    // install again writes them once more.
    if (auto written = write_executable(target, file.content); !written) return written;
    err << "aux_files: wrote " << path_text(target) << "\n";
    // Only hook.py directly below the prefix counts: "hermes/hook.py" matches,
    // "hermes/lib/hook.py" does not.
    if (rest == "hook.py") hook = target;
  }
  // Registration waits until the loop is done, because loading the agent starts the hook at once
  // and the files beside it should be there by then.
  if (hook) {
    // A failed registration is a warning and the function still succeeds, since the files are in
    // place and the hook can be started by hand.
    if (auto registered = register_push_ipc(*hook, env, err); !registered) {
      err << "WARNING: push IPC service registration failed: " << registered.error()
          << ". hook.py is installed; run it manually via `python3 " << path_text(*hook) << "` to test.\n";
    }
  }
  err.flush();
  return {};
}

}  // namespace tavrel::zizaru::installers
