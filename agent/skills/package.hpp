#pragma once
// Skill packages as bytes: a skill directory packed into one gzip tar archive whose single
// top-level directory carries the skill's name, the archive's SHA-256 digest, the inspection of an
// archive for prompt-injection text before anything is installed, and SkillPackageError, the
// error of every package operation (packing, unpacking, installing, uninstalling).
//
// Everything works on whole archives in memory and touches no database. Stateless; safe from any
// thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/path_text.hpp"
#include "base/os_error.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::skills {

class SkillPackageError {
 public:
  enum class Kind : std::uint8_t {
    DirNotFound,
    Pack,
    Unpack,
    ShaMismatch,
    Malformed,
    AlreadyInstalled,
    NoHomeDir,
    Rejected,
    Io,
    Json
  };

  // Only so that result types can hold an error slot; never reported as such.
  SkillPackageError() = default;
  static SkillPackageError dir_not_found(std::string detail);
  static SkillPackageError pack(std::string detail);
  static SkillPackageError unpack(std::string detail);
  static SkillPackageError sha_mismatch(std::string expected, std::string actual);
  static SkillPackageError malformed(std::size_t top_level_count);
  static SkillPackageError already_installed(std::string path);
  static SkillPackageError no_home_dir();
  static SkillPackageError rejected(std::string detail);
  // `detail` is the I/O error's text, hint included when there is one.
  static SkillPackageError io(std::error_code code, std::string detail);
  static SkillPackageError json(std::string detail);

  Kind kind() const { return kind_; }
  // The variant's payload: the text, the path, or the count in decimal; for Io the error's text.
  const std::string& detail() const { return detail_; }
  // The I/O error's kind, for Io.
  std::error_code code() const { return code_; }
  // The computed digest, for ShaMismatch (detail() holds the expected one).
  const std::string& actual() const { return second_; }
  // "skill directory not found: {}", "tgz pack failed: {}", "tgz unpack failed: {}", "SHA-256
  // mismatch: expected {}, got {}", "malformed tarball: expected exactly one top-level dir, found
  // {}", "skill already installed at {}", "no home dir for User install_path", "rejected malformed
  // SkillPackage: {} (v0.1.6 M3)", "I/O: {}", "JSON: {}".
  std::string display() const;

 private:
  SkillPackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Io;
  std::string detail_;
  std::string second_;  // the computed digest of ShaMismatch
  std::error_code code_;
};

template <class T>
using SkillPackageResult = base::Expected<T, SkillPackageError>;

// An I/O error's text as the system reports it: "{strerror} (os error {n})".
using base::os_error_text;
using base::path_text;

// Whether `inner` is `outer` or lies below it, compared component by component (never as a string
// prefix: /a/bc is not below /a/b). Both paths should be canonical.
bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Whether two digest texts have the same length and are equal ignoring ASCII letter case.
bool digest_matches(std::string_view expected, std::string_view actual);

struct PackedSkill {
  std::string archive;  // one gzip member
  std::string sha256;   // sha256_hex(archive)
};

// Packs `skill_dir` under the top-level directory `skill_name` (a relative path without ".."
// components). Links are followed, but only to targets inside the skill directory, and a
// directory already on the walk's path ends the walk. The package limits apply: a skill that would
// unpack to more than 64 MiB or hold more than 10,000 entries is refused before the file that
// passes them is read.
// Errors: DirNotFound with `skill_dir` when it is not a directory (following links); Pack
// "append_dir_all: {}" for a listing, status, open, read or path failure, a limit, a socket ("{}:
// socket can not be archived"), a link leading outside ("{} links outside the skill directory") or a
// directory cycle ("{} forms a directory cycle"), each with the archive name.
SkillPackageResult<PackedSkill> pack_skill_dir(const std::filesystem::path& skill_dir, std::string_view skill_name);

struct ScanOutcome {
  enum class Kind : std::uint8_t { Clean, Blocked, Failed };
  Kind kind = Kind::Clean;
  // Blocked: "{path}: {first 200 characters of the findings}"; Failed: "entry iter: {reader error}".
  std::string text;
  bool operator==(const ScanOutcome&) const = default;
};

// Runs the injection scanner over the whole content of every entry, whatever its name or type,
// with bytes that are not UTF-8 read as U+FFFD; stops at the first blocking one. An archive past
// the package limits (64 MiB unpacked, 10,000 entries) fails like a damaged one ("entry iter:
// skill package ..."). Reads only; does not check the digest.
ScanOutcome scan_skill_archive(std::string_view archive);

}  // namespace tavrel::agent::skills
