#include "agent/skills/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/skills/skill_fd.hpp"
#include "agent/skills/tar.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProbePrefix = ".tavrel-writable-probe-";
constexpr std::string_view kSidecarName = ".tavrel-origin";
// Names the installer itself uses in a skills root; no skill may take one.
constexpr std::string_view kReservedPrefix = ".tavrel-";

// Gives the owner read, write and search rights on `dir` and every directory below it, links not
// followed: a skill's recorded modes may deny the owner the write access removal needs.
void restore_owner_rights(const fs::path& dir) {
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  ::chmod(dir.c_str(), (status.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  // Each directory is opened on the step after it is visited, so its rights are back by then.
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (::lstat(it->path().c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      ::chmod(it->path().c_str(), (status.st_mode & 07777) | S_IRWXU);
    }
  }
}

// Removes the staging directory on every way out: a host scanning the root must never load a
// half-extracted skill. After the final rename it is empty.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  ~StagingGuard() {
    restore_owner_rights(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  fs::path path_;
};

std::error_code errno_code() { return {errno, std::system_category()}; }

bool strictly_below(const fs::path& root, const fs::path& inner) {
  return path_within(root, inner) && inner.lexically_normal() != root.lexically_normal();
}

// The non-empty components of an archive path; "." and ".." are kept for the caller to refuse.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(start, end - start);
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// A path for an error text: not UTF-8 bytes as U+FFFD, and a NUL as the two characters \0.
std::string shown_path(std::string_view path) {
  std::string shown;
  for (char c : base::to_utf8_lossy(path)) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::uint64_t nanos_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

SkillPackageError io_error(std::error_code code) { return SkillPackageError::io(code, os_error_text(code)); }

SkillPackageResult<fs::path> skills_root(const SkillInstallTarget& target, const SkillHomeSource& home) {
  if (target.kind == SkillInstallTarget::Kind::Workspace) return target.workspace_root / "skills";
  auto dir = skill_home_dir(home);
  if (!dir) return base::unexpected(SkillPackageError::no_home_dir());
  return *dir / ".openclaw" / "skills";
}

base::Expected<void, SkillPackageError> prove_root_writable(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return base::unexpected(SkillPackageError::io(
        ec, fmt::format("cannot create skill install dir {} — {} (hint: if you passed install_path=\"workspace\", "
                        "confirm workspace_root points to a directory the daemon can write; otherwise use "
                        "install_path=\"user\" for ~/.openclaw/skills which always works)",
                        path_text(root), os_error_text(ec))));
  }
  // A name of its own, made new and never through a link: whatever sits in the root under any
  // name, the probe neither writes into it nor mistakes it for the root being unwritable.
  const auto probe = root / fmt::format("{}{}-{}", kProbePrefix, ::getpid(), nanos_since_epoch());
  SkillFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const auto code = errno_code();
    return base::unexpected(SkillPackageError::io(
        code, fmt::format("skill install dir {} exists but is not writable by the daemon: {} (hint: daemon typically "
                          "runs with a different identity than your chat session. If install_path=\"workspace\", try "
                          "install_path=\"user\" instead — that writes to ~/.openclaw/skills, owned by daemon user)",
                          path_text(root), os_error_text(code))));
  }
  fd.close();
  ::unlink(probe.c_str());
  return {};
}

// Extracts the entries into the staging directory, refusing anything but plain files and
// directories that stay inside it. Directories are made 0700 whatever the archive records, so
// that the extraction can always write into them; `apply_modes` gives them their recorded modes
// once everything is in place.
class StagingExtractor {
 public:
  StagingExtractor(fs::path staging, fs::path canonical_staging)
      : staging_(std::move(staging)), canonical_(std::move(canonical_staging)) {}

  base::Expected<void, SkillPackageError> run(std::string_view archive) {
    GzipReader gzip(archive);
    TarReader reader(gzip);
    for (;;) {
      auto entry = reader.next();
      if (!entry) return base::unexpected(SkillPackageError::unpack("entry iter: " + entry.error()));
      if (!*entry) return {};
      if (auto done = extract(**entry, reader); !done) return done;
    }
  }

  // Applies the recorded modes of the directories this extraction made, the deepest first (a
  // parent that denies search would stop its children's), except `top`'s: moving a directory to
  // another parent needs write access to it, so its mode, when one was recorded, is handed back
  // for after the rename.
  SkillPackageResult<std::optional<mode_t>> apply_modes(const fs::path& top) const {
    std::vector<std::pair<fs::path, mode_t>> ordered(modes_.begin(), modes_.end());
    const auto depth = [](const fs::path& path) { return std::distance(path.begin(), path.end()); };
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
    std::optional<mode_t> top_mode;
    for (const auto& [path, mode] : ordered) {
      if (path == top) {
        top_mode = mode;
        continue;
      }
      if (auto done = set_directory_mode(path, mode); !done) return base::unexpected(done.error());
    }
    return top_mode;
  }

 private:
  base::Expected<void, SkillPackageError> extract(const TarEntry& entry, TarReader& reader) {
    const auto shown = base::to_utf8_lossy(entry.path);
    const char type = entry.header.type;
    const bool regular = type == '0' || type == '\0';
    if (type == '1') return base::unexpected(SkillPackageError::rejected("hardlink entry rejected: " + shown));
    if (type == '2') return base::unexpected(SkillPackageError::rejected("symlink entry rejected: " + shown));
    if (!regular && type != '5') {
      return base::unexpected(
          SkillPackageError::rejected(fmt::format("unsupported tar entry type {} in {}", tar_type_name(type), shown)));
    }
    if (!entry.path.empty() && entry.path.front() == '/') {
      return base::unexpected(SkillPackageError::rejected("absolute path in tarball: " + shown));
    }
    // The system reads a path only up to a NUL, so "..\0" would name the parent of the staging
    // directory: the whole name is judged, as read from a pax or GNU long-name record.
    if (entry.path.find('\0') != std::string::npos) {
      return base::unexpected(SkillPackageError::rejected("path contains NUL: " + shown_path(entry.path)));
    }
    const auto parts = path_components(entry.path);
    for (auto part : parts) {
      if (part == "..") return base::unexpected(SkillPackageError::rejected("path contains `..`: " + shown));
      if (part == ".") return base::unexpected(SkillPackageError::rejected("path contains `.`: " + shown));
    }
    fs::path destination = staging_;
    for (auto part : parts) destination /= fs::path(std::string(part));
    if (auto inside = make_parents(destination, parts, shown); !inside) return inside;
    const auto mode = static_cast<mode_t>(entry.header.mode & 0777);
    auto written = regular ? write_file(destination, mode, entry.header.mtime, reader) : make_directory(destination, mode);
    if (!written) {
      return base::unexpected(SkillPackageError::unpack(fmt::format("unpack {}: {}", path_text(destination), written.error())));
    }
    return {};
  }

  // Makes the destination's missing parents and checks that the parent resolves inside staging.
  base::Expected<void, SkillPackageError> make_parents(const fs::path& destination,
                                                       const std::vector<std::string_view>& parts,
                                                       const std::string& shown) {
    fs::path canonical_parent = canonical_;
    if (parts.size() > 1) {
      const auto parent = destination.parent_path();
      fs::path made = staging_;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        made /= fs::path(std::string(parts[i]));
        if (auto done = make_private_directory(made); !done) {
          return base::unexpected(SkillPackageError::unpack(fmt::format("mkdir {}: {}", path_text(parent), done.error())));
        }
      }
      std::error_code ec;
      canonical_parent = fs::canonical(parent, ec);
      if (ec) {
        return base::unexpected(SkillPackageError::rejected(
            fmt::format("cannot canonicalize {}: {}", path_text(parent), os_error_text(ec))));
      }
    }
    if (!path_within(canonical_, canonical_parent)) {
      return base::unexpected(
          SkillPackageError::rejected(fmt::format("path escape after canonicalize: {} resolves outside staging", shown)));
    }
    return {};
  }

  // A directory made here, or one that already is a directory (not a link to one).
  base::Expected<void, std::string> make_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      made_.insert(path);
      return {};
    }
    const auto code = errno_code();
    struct stat status {};
    if (code.value() != EEXIST || ::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return base::unexpected(os_error_text(code));
    }
    return {};
  }

  // Records the entry's mode, for a directory this extraction made only: nothing that existed
  // before (the staging directory itself, for an entry naming no component) ever changes mode.
  base::Expected<void, std::string> make_directory(const fs::path& path, mode_t mode) {
    if (path == staging_) return {};
    if (auto done = make_private_directory(path); !done) return done;
    if (made_.contains(path)) modes_[path] = mode;
    return {};
  }

  static base::Expected<void, SkillPackageError> set_directory_mode(const fs::path& path, mode_t mode) {
    const auto failed = [&](std::error_code code) {
      return base::unexpected(SkillPackageError::unpack(fmt::format("chmod {}: {}", path_text(path), os_error_text(code))));
    };
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return failed(errno_code());
    if (!S_ISDIR(status.st_mode)) return failed(std::make_error_code(std::errc::not_a_directory));
    if (::chmod(path.c_str(), mode) != 0) return failed(errno_code());
    return {};
  }

  // Never replaces: a second entry for a path already written fails on O_EXCL.
  static base::Expected<void, std::string> write_file(const fs::path& path, mode_t mode, std::int64_t mtime,
                                                       TarReader& reader) {
    const auto failed = [] { return base::unexpected(os_error_text(errno_code())); };
    SkillFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return failed();
    std::array<char, 32 * 1024> chunk{};
    for (;;) {
      auto got = reader.read(chunk);
      if (!got) return base::unexpected(got.error());
      if (*got == 0) break;
      for (std::size_t done = 0; done < *got;) {
        const auto n = ::write(fd.get(), chunk.data() + done, *got - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed();
        done += static_cast<std::size_t>(n);
      }
    }
    if (::fchmod(fd.get(), mode) != 0) return failed();
    const struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (::futimens(fd.get(), times) != 0) return failed();
    if (fd.close() != 0) return failed();
    return {};
  }

  fs::path staging_;
  fs::path canonical_;
  std::set<fs::path> made_;           // directories this extraction made
  std::map<fs::path, mode_t> modes_;  // their recorded modes; the last entry for a path wins
};

base::Expected<void, SkillPackageError> write_sidecar(const fs::path& skill_dir, const OriginSidecar& sidecar) {
  const auto path = skill_dir / kSidecarName;
  // The default file mode before the umask, as every other file the user's tools write.
  SkillFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::unexpected(io_error(errno_code()));
  const auto text = origin_sidecar_text(sidecar);
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(SkillPackageError::json(os_error_text(errno_code())));
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return base::unexpected(SkillPackageError::json(os_error_text(errno_code())));
  return {};
}

// The one top-level entry of the staging directory.
SkillPackageResult<fs::path> single_top_level(const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return base::unexpected(io_error(ec));
  if (entries.size() != 1) return base::unexpected(SkillPackageError::malformed(entries.size()));
  if (entries.front().filename().empty()) {
    return base::unexpected(SkillPackageError::unpack("top-level entry has no file_name"));
  }
  return entries.front();
}

// The canonical known skills roots that exist.
std::vector<fs::path> known_roots(const fs::path& home) {
  static const std::array<const char*, 6> kRoots = {".hermes/skills", ".openclaw/skills", ".claude/skills",
                                                    ".cursor/skills", ".codex/skills",
                                                    "Library/Application Support/Claude/skills"};
  std::vector<fs::path> roots;
  for (const char* relative : kRoots) {
    std::error_code ec;
    auto canonical = fs::canonical(home / relative, ec);
    if (!ec) roots.push_back(std::move(canonical));
  }
  return roots;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_safe_category(std::string_view category) {
  if (!category.empty() && category.front() == '/') return false;
  std::size_t start = 0;
  while (start <= category.size()) {
    const auto slash = category.find('/', start);
    const auto end = slash == std::string_view::npos ? category.size() : slash;
    if (category.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return category.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> skill_home_dir(const SkillHomeSource& source) {
  if (source.env) {
    if (auto home = source.env("HOME"); home && !home->empty()) return fs::path(*home);
  }
  return source.account_home ? source.account_home() : mcp::account_home_directory();
}

std::string origin_sidecar_text(const OriginSidecar& sidecar) {
  nlohmann::ordered_json record;
  record["origin"] = sidecar.origin;
  record["sharer_mailbox_id"] = sidecar.sharer_mailbox_id;
  record["sharer_display_name"] = sidecar.sharer_display_name;
  record["received_at"] = sidecar.received_at;
  record["skill_sha256"] = sidecar.skill_sha256;
  record["skill_name"] = sidecar.skill_name;
  record["message_id"] = sidecar.message_id;
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SkillPackageResult<fs::path> unpack_skill(std::string_view archive, std::string_view expected_sha256,
                                          std::string_view skill_name, const SkillInstallTarget& target,
                                          const OriginSidecar& sidecar, const SkillHomeSource& home) {
  auto root = skills_root(target, home);
  if (!root) return base::unexpected(root.error());
  const auto actual = sha256_hex(archive);
  if (!digest_matches(expected_sha256, actual)) {
    return base::unexpected(SkillPackageError::sha_mismatch(std::string(expected_sha256), actual));
  }
  if (skill_name.starts_with(kReservedPrefix)) {
    return base::unexpected(SkillPackageError::rejected("reserved skill name: " + shown_path(skill_name)));
  }
  if (auto writable = prove_root_writable(*root); !writable) return base::unexpected(writable.error());

  const auto staging = *root / fmt::format(".tavrel-unpack-{}-{}", ::getpid(), nanos_since_epoch());
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0700) != 0) return base::unexpected(io_error(errno_code()));
  StagingGuard guard(staging);
  auto canonical_staging = fs::canonical(staging, ec);
  if (ec) return base::unexpected(SkillPackageError::rejected("cannot canonicalize staging dir: " + os_error_text(ec)));

  StagingExtractor extractor(staging, canonical_staging);
  if (auto extracted = extractor.run(archive); !extracted) return base::unexpected(extracted.error());
  auto staged = single_top_level(staging);
  if (!staged) return base::unexpected(staged.error());
  // The skill goes in under the name the user confirmed, or not at all.
  if (staged->filename().native() != skill_name) {
    return base::unexpected(SkillPackageError::rejected(fmt::format("top-level directory {} is not the skill {}",
                                                                    shown_path(staged->filename().native()),
                                                                    shown_path(skill_name))));
  }
  const auto destination = *root / staged->filename();
  struct stat existing {};
  if (::stat(destination.c_str(), &existing) == 0) {
    return base::unexpected(SkillPackageError::already_installed(path_text(destination)));
  }
  if (auto written = write_sidecar(*staged, sidecar); !written) return base::unexpected(written.error());
  auto top_mode = extractor.apply_modes(*staged);
  if (!top_mode) return base::unexpected(top_mode.error());
  // Never onto an existing name: a concurrent install of the same skill loses here.
  if (::renameat2(AT_FDCWD, staged->c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return base::unexpected(SkillPackageError::unpack("rename: " + os_error_text(errno_code())));
  }
  if (*top_mode && ::chmod(destination.c_str(), **top_mode) != 0) {
    // Installed whole or not at all: a skill without its recorded mode is taken out again.
    const auto code = errno_code();
    restore_owner_rights(destination);
    fs::remove_all(destination, ec);
    return base::unexpected(SkillPackageError::unpack(fmt::format("chmod {}: {}", path_text(destination), os_error_text(code))));
  }
  return destination;
}

std::optional<SkillHost> parse_skill_host(std::string_view text) {
  using Kind = SkillHost::Kind;
  if (text.size() >= 7 && text.substr(0, 7) == "hermes:") return SkillHost{Kind::Hermes, std::string(text.substr(7))};
  if (text == "hermes") return SkillHost{Kind::Hermes, std::nullopt};
  if (text == "openclaw") return SkillHost{Kind::Openclaw, std::nullopt};
  if (text == "claude-code") return SkillHost{Kind::ClaudeCode, std::nullopt};
  if (text == "claude-desktop") return SkillHost{Kind::ClaudeDesktop, std::nullopt};
  if (text == "cursor") return SkillHost{Kind::Cursor, std::nullopt};
  if (text == "codex") return SkillHost{Kind::Codex, std::nullopt};
  return std::nullopt;
}

fs::path skill_host_folder(SkillHost::Kind kind, std::optional<std::string_view> category) {
  switch (kind) {
    case SkillHost::Kind::Hermes: {
      const fs::path base = fs::path(".hermes") / "skills";
      if (!category) return base / "mcp";
      return category->empty() ? base : base / fs::path(std::string(*category));
    }
    case SkillHost::Kind::Openclaw: return fs::path(".openclaw") / "skills";
    case SkillHost::Kind::ClaudeCode: return fs::path(".claude") / "skills";
    case SkillHost::Kind::ClaudeDesktop: return fs::path("Library/Application Support/Claude/skills");
    case SkillHost::Kind::Cursor: return fs::path(".cursor") / "skills";
    case SkillHost::Kind::Codex: return fs::path(".codex") / "skills";
  }
  return {};
}

SkillPackageResult<fs::path> uninstall_skill(SkillHost::Kind kind, std::optional<std::string_view> category,
                                             std::string_view skill_name, const SkillHomeSource& home) {
  if (!is_plain_name(skill_name)) {
    return base::unexpected(SkillPackageError::rejected("invalid skill name: " + base::to_utf8_lossy(skill_name)));
  }
  if (kind == SkillHost::Kind::Hermes && category && !is_safe_category(*category)) {
    return base::unexpected(SkillPackageError::rejected("invalid hermes category: " + base::to_utf8_lossy(*category)));
  }
  const auto home_dir = skill_home_dir(home);
  if (!home_dir) return base::unexpected(SkillPackageError::no_home_dir());
  const auto target =
      *home_dir / skill_host_folder(kind, kind == SkillHost::Kind::Hermes ? category : std::nullopt) /
      fs::path(std::string(skill_name));
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) {
    return base::unexpected(SkillPackageError::dir_not_found(
        fmt::format("skill '{}' not installed at {}", base::to_utf8_lossy(skill_name), path_text(target))));
  }
  if (::lstat(target.c_str(), &status) != 0) {
    return base::unexpected(SkillPackageError::unpack(
        fmt::format("symlink_metadata({}): {}", path_text(target), os_error_text(errno_code()))));
  }
  if (S_ISLNK(status.st_mode)) {
    return base::unexpected(SkillPackageError::rejected(
        fmt::format("refusing to uninstall a symlink at {} — tampered install", path_text(target))));
  }
  std::error_code ec;
  const auto canonical = fs::canonical(target, ec);
  if (ec) {
    return base::unexpected(
        SkillPackageError::unpack(fmt::format("canonicalize({}): {}", path_text(target), os_error_text(ec))));
  }
  const auto again = skill_home_dir(home);
  if (!again) return base::unexpected(SkillPackageError::no_home_dir());
  bool under_root = false;
  for (const auto& root : known_roots(*again)) under_root = under_root || strictly_below(root, canonical);
  if (!under_root) {
    return base::unexpected(SkillPackageError::rejected(
        fmt::format("refusing to uninstall {} — not under any known skills root", path_text(canonical))));
  }
  fs::remove_all(canonical, ec);
  if (ec) {
    return base::unexpected(
        SkillPackageError::unpack(fmt::format("remove_dir_all({}): {}", path_text(canonical), os_error_text(ec))));
  }
  return canonical;
}

}  // namespace tavrel::agent::skills
