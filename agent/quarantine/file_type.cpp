/*
 * Turns file kinds and risk levels into texts and tests file names for script extensions. The
 * quarantine store saves both texts in its rows, so new wording here does not change items already
 * stored.
 */
#include "agent/quarantine/file_type.hpp"

#include <algorithm>
#include <array>

namespace tavrel::agent::quarantine {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded, so `lower` must be in lower case already. The size test comes first because
// std::equal would otherwise read past a shorter `lower`.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) { return ascii_lower(x) == y; });
}

}  // namespace

std::string DetectedType::display() const {
  switch (kind) {
    case FileKind::kElf: return "ELF executable";
    case FileKind::kPe: return "PE executable";
    case FileKind::kMachO: return "Mach-O executable";
    case FileKind::kScript: return "script (shebang)";
    case FileKind::kPdf: return "PDF document";
    case FileKind::kZip: return "ZIP archive";
    case FileKind::kTar: return "TAR archive";
    case FileKind::kRar: return "RAR archive";
    case FileKind::kSevenZip: return "7z archive";
    case FileKind::kImage: return "image (" + std::string(image_format) + ")";
    case FileKind::kText: return "text";
    case FileKind::kUnknown: return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string_view risk_level_text(RiskLevel level) {
  switch (level) {
    case RiskLevel::kSafe: return "safe";
    case RiskLevel::kSuspicious: return "suspicious";
    case RiskLevel::kDangerous: return "dangerous";
  }
  // A value outside the enumerators gets the highest risk, not the lowest.
  return "dangerous";
}

bool is_script_extension(std::string_view file_name) {
  static constexpr std::array<std::string_view, 10> kScriptExtensions{"sh",  "py",  "rb",  "pl",  "js",
                                                                      "ps1", "bat", "cmd", "vbs", "wsh"};
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // "a.tar.SH" gives "SH", which matches; "name." gives an empty extension, which matches none.
  const std::string_view extension = file_name.substr(dot + 1);
  return std::any_of(kScriptExtensions.begin(), kScriptExtensions.end(),
                     [&](std::string_view known) { return equals_ignoring_ascii_case(extension, known); });
}

}  // namespace tavrel::agent::quarantine
