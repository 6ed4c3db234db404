#pragma once
// Skill packages onto disk and off it. `unpack_skill` checks the digest, extracts into a private
// staging directory beside the destination while refusing every entry that is not a plain file or
// directory inside it, requires exactly one top-level entry, writes the ".tavrel-origin" record and
// moves the skill in with one rename: a package is installed whole under its final name, or not at
// all, and no staging directory outlives a call. `uninstall_skill` removes one skill directory
// from one host's skills folder after making sure it is a real directory strictly below a known
// skills root.
//
// Synchronous file-system work on the calling thread; no database. Safe from any thread, but two
// installs of one skill at once end with one "rename" failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/skills/catalog.hpp"
#include "agent/skills/origin.hpp"
#include "agent/skills/package.hpp"
#include "base/env.hpp"

namespace tavrel::agent::skills {

// Where the home directory comes from: HOME when set and not empty, else the account entry's home.
// Tests replace both.
struct SkillHomeSource {
  base::EnvReader env = base::process_env_reader();
  std::function<std::optional<std::filesystem::path>()> account_home;  // empty: the user database
};

std::optional<std::filesystem::path> skill_home_dir(const SkillHomeSource& source);

// Installs the package into the target's skills root (the home's .openclaw/skills, or the
// workspace root's skills) and returns the installed directory. `skill_name` is the name the user
// confirmed: the archive's one top-level directory must carry it, and no name beginning
// ".tavrel-" (the installer's own) is taken. The caller has run scan_skill_archive; this does no
// content inspection. Directories are made 0700 and get their recorded modes once the skill is
// complete, its top-level one after the final rename. Errors, in the order checked: NoHomeDir;
// ShaMismatch; Rejected (a reserved name); Io (root not creatable or not writable, each with a
// hint; staging); Rejected (a link, device or other type, an absolute path, a NUL, a "." or ".."
// component, an escape); Unpack (a damaged archive, one past the package limits, a file written
// twice, a failed write, mode or rename); Malformed (not exactly one top-level entry); Rejected
// (another top-level name); AlreadyInstalled; Io or Json (the record).
SkillPackageResult<std::filesystem::path> unpack_skill(std::string_view archive, std::string_view expected_sha256,
                                                       std::string_view skill_name, const SkillInstallTarget& target,
                                                       const OriginSidecar& sidecar,
                                                       const SkillHomeSource& home = {});

// The host whose skills folder holds a skill.
struct SkillHost {
  enum class Kind : std::uint8_t { Hermes, Openclaw, ClaudeCode, ClaudeDesktop, Cursor, Codex };
  Kind kind = Kind::Openclaw;
  std::optional<std::string> category;  // Hermes only; "mcp" when absent
  bool operator==(const SkillHost&) const = default;
};

// "hermes", "hermes:<category>" (the category may be empty), "openclaw", "claude-code",
// "claude-desktop", "cursor", "codex"; exact and case-sensitive, none for anything else.
std::optional<SkillHost> parse_skill_host(std::string_view text);

// The host's skills folder below the home directory: .hermes/skills/<category or "mcp">,
// .openclaw/skills, .claude/skills, "Library/Application Support/Claude/skills", .cursor/skills,
// .codex/skills.
std::filesystem::path skill_host_folder(SkillHost::Kind kind, std::optional<std::string_view> category);

// Removes <home>/<host folder>/<skill_name> with everything below it and returns its canonical
// path. `skill_name` must be one normal component and a Hermes category relative without "..",
// else Rejected "invalid skill name: {}" / "invalid hermes category: {}". Errors: NoHomeDir;
// DirNotFound "skill '{}' not installed at {}"; Rejected for a symbolic link ("refusing to
// uninstall a symlink at {} — tampered install") or a target not strictly below a known root
// ("refusing to uninstall {} — not under any known skills root"); Unpack for a failed status,
// canonicalisation or removal.
SkillPackageResult<std::filesystem::path> uninstall_skill(SkillHost::Kind kind, std::optional<std::string_view> category,
                                                          std::string_view skill_name, const SkillHomeSource& home = {});

}  // namespace tavrel::agent::skills
