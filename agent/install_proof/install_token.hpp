#pragma once
// The install-completed token: the file the install scripts leave in the data directory once an
// install has finished, and the comparison of a presented token with it. The file has the token
// on its first line and the issue time (Unix seconds) on its second; this program only reads it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent::install_proof {

inline constexpr std::string_view kInstallTokenFileName = "install-completed-token.txt";

struct InstallTokenFile {
  std::string token;            // line 1 without surrounding Unicode white space; empty without a line
  std::uint64_t issued_at = 0;  // line 2 as unsigned decimal ("+" allowed); 0 when missing or unusable
};

// Reads the file's text. Lines end at line feeds (a carriage return before one goes with it); each
// line is trimmed of Unicode white space; lines past the second are ignored. Never fails.
InstallTokenFile parse_install_token_text(std::string_view text);

// Reads `path` as UTF-8 text and parses it. The error is the system's text ("{text} (os error
// {n})") or "stream did not contain valid UTF-8"; it never names the path.
base::Expected<InstallTokenFile, std::string> read_install_token_file(const std::filesystem::path& path);

// Byte-for-byte equality whose running time depends only on the two lengths: every position up to
// the longer length is visited (missing bytes count as 0) and the length difference is folded in.
bool tokens_equal_constant_time(std::string_view a, std::string_view b);

// Whether `presented` (trimmed of Unicode white space here) equals the stored token. An empty stored
// token never verifies: an empty or blank file proves nothing about an install.
bool verify_install_token(std::string_view presented, const InstallTokenFile& stored);

// `now_secs - issued_at`, or 0 when the issue time lies ahead of the clock.
std::uint64_t token_age_secs(std::uint64_t issued_at, std::uint64_t now_secs);

}  // namespace tavrel::agent::install_proof
