#pragma once
// The type of a file as recognised from its content, the risk scale of the quarantine, and the test
// for file names that run as scripts. Values and pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::agent::quarantine {

enum class FileKind : std::uint8_t {
  kElf,
  kPe,
  kMachO,
  kScript,
  kPdf,
  kZip,
  kTar,
  kRar,
  kSevenZip,
  kImage,
  kText,
  kUnknown,
};

struct DetectedType {
  FileKind kind = FileKind::kUnknown;
  // For kImage only: the format's name ("PNG", "GIF", "JPEG", "WebP", "BMP"); static storage.
  std::string_view image_format = {};

  // "ELF executable", ..., "image (PNG)", "text", "unknown".
  std::string display() const;
  bool operator==(const DetectedType&) const = default;
};

enum class RiskLevel : std::uint8_t { kSafe, kSuspicious, kDangerous };

// "safe", "suspicious", "dangerous".
std::string_view risk_level_text(RiskLevel level);

// Whether the text after the last "." of `file_name` is, ignoring ASCII case, an extension of a
// script the system could run (sh, py, rb, pl, js, ps1, bat, cmd, vbs, wsh). A name without "."
// is none; ".sh" alone counts as "sh".
bool is_script_extension(std::string_view file_name);

}  // namespace tavrel::agent::quarantine
