/*
 * Packs a skill directory into a gzip tar archive held in memory, digests it, and scans such
 * archives for injected prompt text. pack_skill_dir resolves the root and runs SkillPacker, whose
 * explicit stack drives the walk: visit classifies one path, visit_dir queues children, and
 * append_file streams contents through tar_ into gzip_. Scanning runs the other way, from
 * GzipReader through TarReader into read_content and the scanner. Inside the walk failures are
 * plain text, which run turns into a SkillPackageError.
 */
#include "agent/skills/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "agent/security/content_scan.hpp"
#include "agent/skills/skill_fd.hpp"
#include "agent/skills/tar.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/os_error.hpp"

namespace tavrel::agent::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadChunk = 8 * 1024;
constexpr std::size_t kFindingsChars = 200;

std::error_code last_error() { return {errno, std::system_category()}; }

TarHeader header_from(const struct stat& status, char type) {
  TarHeader header;
  header.type = type;
  header.mode = status.st_mode;
  header.uid = status.st_uid;
  header.gid = status.st_gid;
  header.mtime = status.st_mtime;
  // Only a regular file is followed by content in the archive. A directory's st_size is often
  // nonzero, and copying it would announce bytes that are never written.
  header.size = type == '0' ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (type == '3' || type == '4') {
    header.dev_major = major(status.st_rdev);
    header.dev_minor = minor(status.st_rdev);
  }
  return header;
}

// One path waiting on the stack. The two flags describe the path itself without following it, so a
// link to a directory has is_link set and is_dir clear until visit looks at the target.
struct WalkItem {
  fs::path path;
  std::string relative;  // "" for the skill directory itself
  bool is_dir = false;
  bool is_link = false;
  int parent = -1;  // index into the walk's directory chain
};

// A visited directory, identified by device and inode because links can give it several paths.
// Parents are indices rather than pointers, so they stay valid when chain_ reallocates.
struct WalkDir {
  dev_t dev;
  ino_t ino;
  int parent;
};

class SkillPacker {
 public:
  SkillPacker(fs::path skill_dir, std::string_view skill_name, fs::path canonical_root)
      : skill_dir_(std::move(skill_dir)), skill_name_(skill_name), root_(std::move(canonical_root)), tar_(gzip_) {}

  // Depth-first walk with a stack instead of recursion, so deep trees do not use up the call
  // stack. The first failure abandons the whole archive. Siblings come out in the reverse of the
  // order in which the filesystem lists them.
  SkillPackageResult<PackedSkill> run() {
    // The root is marked as a directory and not as a link even when skill_dir_ is itself a link,
    // so it skips the link check in visit; root_ already holds its resolved path.
    std::vector<WalkItem> stack{{skill_dir_, "", true, false, -1}};
    while (!stack.empty()) {
      WalkItem item = std::move(stack.back());
      stack.pop_back();
      if (auto done = visit(item, stack); !done) {
        return base::unexpected(SkillPackageError::pack("append_dir_all: " + done.error()));
      }
    }
    // The tar end must pass through the compressor before the gzip stream is closed, so tar_
    // finishes before gzip_.
    if (auto done = tar_.finish(); !done) return base::unexpected(SkillPackageError::pack("finish tar: " + done.error()));
    auto archive = gzip_.finish();
    if (!archive) return base::unexpected(SkillPackageError::pack("finish gz: " + archive.error()));
    PackedSkill packed{std::move(*archive), {}};
    // Hashes the moved-in archive, meaning the compressed bytes as delivered, not the tar stream
    // inside them.
    packed.sha256 = sha256_hex(packed.archive);
    return packed;
  }

 private:
  // Directory entries end in "/", as GNU tar writes and lists them.
  std::string archive_name(const WalkItem& item, bool is_dir) const {
    // For the skill "demo", the root (relative "") gives "demo/", the directory "docs" gives
    // "demo/docs/" and the file "docs/a.md" gives "demo/docs/a.md".
    return skill_name_ + "/" + item.relative + (is_dir && !item.relative.empty() ? "/" : "");
  }

  TarResult visit(const WalkItem& item, std::vector<WalkItem>& stack) {
    const auto name = archive_name(item, false);
    // canonical resolves every link on the way, so a chain of links is judged by its final target.
    // A dangling link fails here, and with it the whole pack.
    if (item.is_link) {
      std::error_code ec;
      const auto target = fs::canonical(item.path, ec);
      if (ec) return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(ec)));
      if (!path_within(root_, target)) return base::unexpected(fmt::format("{} links outside the skill directory", name));
    }
    struct stat status {};
    // stat follows links, so a link is archived as a copy of what it points to, under the link's
    // own name; no link entry is written.
    if (::stat(item.path.c_str(), &status) != 0) {
      return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(last_error())));
    }
    if (item.is_dir || (item.is_link && S_ISDIR(status.st_mode))) {
      return visit_dir(item, archive_name(item, true), status, stack);
    }
    if (S_ISREG(status.st_mode)) return append_file(item, name);
    // Pipes and devices are recorded by header alone and are not opened, since reading one could
    // block or never end.
    if (S_ISFIFO(status.st_mode)) return append_special(name, header_from(status, '6'));
    if (S_ISCHR(status.st_mode)) return append_special(name, header_from(status, '3'));
    if (S_ISBLK(status.st_mode)) return append_special(name, header_from(status, '4'));
    if (S_ISSOCK(status.st_mode)) return base::unexpected(fmt::format("{}: socket can not be archived", name));
    return base::unexpected(fmt::format("{} has unknown file type", name));
  }

  TarResult visit_dir(const WalkItem& item, const std::string& name, const struct stat& status,
                      std::vector<WalkItem>& stack) {
    // Compares against the ancestors only, not against all visited directories, so two links to
    // one directory are both packed while a real loop is caught. With "a/loop" linking to "..",
    // the search goes from "a" to the root, finds the same device and inode, and fails.
    for (int at = item.parent; at >= 0; at = chain_[static_cast<std::size_t>(at)].parent) {
      const auto& seen = chain_[static_cast<std::size_t>(at)];
      if (seen.dev == status.st_dev && seen.ino == status.st_ino) {
        return base::unexpected(fmt::format("{} forms a directory cycle", archive_name(item, false)));
      }
    }
    // Added after the check, or the directory would have to be told apart from itself. Its index
    // becomes the parent of each child queued below.
    chain_.push_back({status.st_dev, status.st_ino, item.parent});
    const int self = static_cast<int>(chain_.size() - 1);
    std::error_code ec;
    fs::directory_iterator listing(item.path, ec);
    // A failed open or increment sets ec and ends the loop; the test after it is what tells a
    // broken listing from a finished one.
    for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
      const auto& child = *listing;
      std::error_code type_ec;
      // Looks at the child without following it, so that links reach the containment check in
      // visit.
      const auto own = child.symlink_status(type_ec);
      if (type_ec) return base::unexpected(fmt::format("{}: {}", path_text(child.path()), os_error_text(type_ec)));
      const auto leaf = child.path().filename().string();
      stack.push_back({child.path(), item.relative.empty() ? leaf : item.relative + "/" + leaf,
                       fs::is_directory(own), fs::is_symlink(own), self});
    }
    if (ec) return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(ec)));
    // The children are only queued so far, so the directory's entry still precedes its contents in
    // the archive.
    return append_special(name, header_from(status, '5'));
  }

  TarResult append_special(const std::string& name, const TarHeader& header) {
    if (auto done = tar_.begin_entry(header, name); !done) return done;
    return tar_.end_entry();
  }

  TarResult append_file(const WalkItem& item, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path has become a pipe since
    // visit looked at it; the fstat below then refuses it.
    SkillFd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(last_error())));
    // Asks the open descriptor rather than the path, so the header's size and type belong to the
    // very file being read.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
      return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(last_error())));
    }
    if (!S_ISREG(status.st_mode)) return base::unexpected(fmt::format("{} changed type while packing", name));
    // The entry begins before the first read, so a refusal by the package limits costs no reading.
    if (auto done = tar_.begin_entry(header_from(status, '0'), name); !done) return done;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
      const auto got = ::read(fd.get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::unexpected(fmt::format("{}: {}", path_text(item.path), os_error_text(last_error())));
      if (got == 0) break;
      if (auto done = tar_.write_content(std::string_view(chunk.data(), static_cast<std::size_t>(got))); !done) {
        return base::unexpected(fmt::format("{}: {}", name, done.error()));
      }
    }
    if (auto done = tar_.end_entry(); !done) return base::unexpected(fmt::format("{}: {}", name, done.error()));
    return {};
  }

  fs::path skill_dir_;
  std::string skill_name_;
  fs::path root_;
  GzipWriter gzip_;
  TarWriter tar_;
  std::vector<WalkDir> chain_;
};

// Cuts after `count` code points, not bytes, so a multi-byte character is not split: the first 2
// characters of "héllo" are 3 bytes. Shorter text is returned whole.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < count && at < text.size(); ++chars) {
    std::uint32_t cp = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const auto length = base::utf8_sequence_length(p, p + (text.size() - at), cp);
    // A malformed byte counts as one character, which also keeps the loop moving forward.
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

// The entry's whole content; the reader's bounds keep it within the package's size limit.
base::Expected<std::string, std::string> read_content(TarReader& reader) {
  std::string content;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    auto got = reader.read(chunk);
    if (!got) return base::unexpected(got.error());
    if (*got == 0) return content;
    content.append(chunk.data(), *got);
  }
}

}  // namespace

SkillPackageError SkillPackageError::dir_not_found(std::string detail) { return {Kind::DirNotFound, std::move(detail)}; }
SkillPackageError SkillPackageError::pack(std::string detail) { return {Kind::Pack, std::move(detail)}; }
SkillPackageError SkillPackageError::unpack(std::string detail) { return {Kind::Unpack, std::move(detail)}; }
// Stores the expected digest as the detail and the computed one in second_, the order in which
// display prints them.
SkillPackageError SkillPackageError::sha_mismatch(std::string expected, std::string actual) {
  SkillPackageError error(Kind::ShaMismatch, std::move(expected));
  error.second_ = std::move(actual);
  return error;
}
// The count is kept as decimal text so that detail() serves this kind like the others.
SkillPackageError SkillPackageError::malformed(std::size_t top_level_count) {
  return {Kind::Malformed, std::to_string(top_level_count)};
}
SkillPackageError SkillPackageError::already_installed(std::string path) {
  return {Kind::AlreadyInstalled, std::move(path)};
}
SkillPackageError SkillPackageError::no_home_dir() { return {Kind::NoHomeDir, {}}; }
SkillPackageError SkillPackageError::rejected(std::string detail) { return {Kind::Rejected, std::move(detail)}; }
SkillPackageError SkillPackageError::io(std::error_code code, std::string detail) {
  SkillPackageError error(Kind::Io, std::move(detail));
  error.code_ = code;
  return error;
}
SkillPackageError SkillPackageError::json(std::string detail) { return {Kind::Json, std::move(detail)}; }

std::string SkillPackageError::display() const {
  switch (kind_) {
    case Kind::DirNotFound: return "skill directory not found: " + detail_;
    case Kind::Pack: return "tgz pack failed: " + detail_;
    case Kind::Unpack: return "tgz unpack failed: " + detail_;
    case Kind::ShaMismatch: return fmt::format("SHA-256 mismatch: expected {}, got {}", detail_, second_);
    case Kind::Malformed: return "malformed tarball: expected exactly one top-level dir, found " + detail_;
    case Kind::AlreadyInstalled: return "skill already installed at " + detail_;
    case Kind::NoHomeDir: return "no home dir for User install_path";
    case Kind::Rejected: return fmt::format("rejected malformed SkillPackage: {} (v0.1.6 M3)", detail_);
    case Kind::Io: return "I/O: " + detail_;
    case Kind::Json: return "JSON: " + detail_;
  }
  // Each Kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return {};
}

bool path_within(const fs::path& outer, const fs::path& inner) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // If `inner` runs out first it is a parent of `outer`: /a/b against /a fails at "b". Equal
    // paths count as within.
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}



std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_encode(digest);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Folds only A to Z, independent of the locale, so "AB12" matches "ab12". The digits are not
    // validated, and two empty texts match.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(expected[i]) != fold(actual[i])) return false;
  }
  return true;
}

SkillPackageResult<PackedSkill> pack_skill_dir(const fs::path& skill_dir, std::string_view skill_name) {
  std::error_code ec;
  if (!fs::is_directory(skill_dir, ec)) return base::unexpected(SkillPackageError::dir_not_found(path_text(skill_dir)));
  // Link targets are compared in canonical form, so the root must be canonical too. The walk
  // itself keeps skill_dir as given, which is the form the error texts show.
  auto root = fs::canonical(skill_dir, ec);
  if (ec) return base::unexpected(SkillPackageError::dir_not_found(path_text(skill_dir)));
  return SkillPacker(skill_dir, skill_name, std::move(root)).run();
}

// Reads entries in archive order and reports Clean only once the reader has reached the end. A
// blocking entry returns at once, so damage after it is not reported, while damage before it gives
// Failed.
ScanOutcome scan_skill_archive(std::string_view archive) {
  GzipReader gzip(archive);
  TarReader reader(gzip);
  for (;;) {
    auto entry = reader.next();
    if (!entry) return {ScanOutcome::Kind::Failed, "entry iter: " + entry.error()};
    if (!*entry) return {};
    // Every file, whatever its name says: a host may load any of them, and text with one stray
    // byte is still text to a model.
    auto content = read_content(reader);
    if (!content) return {ScanOutcome::Kind::Failed, "entry iter: " + content.error()};
    if (!base::is_valid_utf8(*content)) *content = base::to_utf8_lossy(*content);
    const auto verdict = security::scan_for_injection(*content);
    if (verdict.kind == security::ScanVerdict::Kind::kBlocked) {
      return {ScanOutcome::Kind::Blocked,
              fmt::format("{}: {}", base::to_utf8_lossy((*entry)->path), first_chars(verdict.detail, kFindingsChars))};
    }
  }
}

}  // namespace tavrel::agent::skills
