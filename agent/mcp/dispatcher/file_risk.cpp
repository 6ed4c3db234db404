#include "agent/mcp/dispatcher/file_risk.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "agent/security/safe_text.hpp"
#include "base/base64.hpp"

namespace tavrel::agent::mcp {
namespace {

using quarantine::DetectedType;
using quarantine::FileKind;
using quarantine::RiskLevel;

constexpr std::size_t kPrintableSample = 512;

struct Signature {
  std::string_view magic;           // at offset 0, or at `magic_offset`
  std::size_t magic_offset = 0;
  std::string_view second = {};     // a further marker at `second_offset`, when not empty
  std::size_t second_offset = 0;
  std::size_t least_length = 0;     // for the primary type
  std::size_t counting_length = 0;  // for the count of matching signatures
  DetectedType type;
  std::optional<RiskLevel> risk;    // none: by the file name
};

constexpr DetectedType of(FileKind kind) { return DetectedType{kind}; }
constexpr DetectedType image(std::string_view format) { return DetectedType{FileKind::kImage, format}; }
constexpr RiskLevel kDangerous = RiskLevel::kDangerous;
constexpr RiskLevel kSuspicious = RiskLevel::kSuspicious;
constexpr std::nullopt_t kByName = std::nullopt;

// In the order tried for the primary type.
const std::array<Signature, 18> kSignatures{{
    {"\x7F" "ELF", 0, {}, 0, 4, 4, of(FileKind::kElf), kDangerous},
    {"MZ", 0, {}, 0, 4, 2, of(FileKind::kPe), kDangerous},
    {"\xFE\xED\xFA\xCE", 0, {}, 0, 4, 4, of(FileKind::kMachO), kDangerous},
    {"\xFE\xED\xFA\xCF", 0, {}, 0, 4, 4, of(FileKind::kMachO), kDangerous},
    {"\xCE\xFA\xED\xFE", 0, {}, 0, 4, 4, of(FileKind::kMachO), kDangerous},
    {"\xCF\xFA\xED\xFE", 0, {}, 0, 4, 4, of(FileKind::kMachO), kDangerous},
    {"\xCA\xFE\xBA\xBE", 0, {}, 0, 4, 4, of(FileKind::kMachO), kDangerous},
    {"#!", 0, {}, 0, 4, 2, of(FileKind::kScript), kSuspicious},
    {"PK\x03\x04", 0, {}, 0, 4, 4, of(FileKind::kZip), kSuspicious},
    {"%PDF", 0, {}, 0, 4, 4, of(FileKind::kPdf), kByName},
    {"7z\xBC\xAF\x27\x1C", 0, {}, 0, 6, 6, of(FileKind::kSevenZip), kSuspicious},
    {"Rar!\x1A\x07", 0, {}, 0, 6, 6, of(FileKind::kRar), kSuspicious},
    {"ustar", 257, {}, 0, 262, 262, of(FileKind::kTar), kSuspicious},
    {"\x89PNG", 0, {}, 0, 4, 4, image("PNG"), kByName},
    {"GIF", 0, {}, 0, 4, 3, image("GIF"), kByName},
    {"\xFF\xD8\xFF", 0, {}, 0, 4, 3, image("JPEG"), kByName},
    {"RIFF", 0, "WEBP", 8, 12, 12, image("WebP"), kByName},
    {"BM", 0, {}, 0, 4, 2, image("BMP"), kByName},
}};

bool has_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view marker) {
  return offset + marker.size() <= bytes.size() &&
         std::equal(marker.begin(), marker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

bool matches(const Signature& signature, std::span<const std::uint8_t> bytes, std::size_t needed_length) {
  return bytes.size() >= needed_length && has_at(bytes, signature.magic_offset, signature.magic) &&
         (signature.second.empty() || has_at(bytes, signature.second_offset, signature.second));
}

bool is_printable(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E); }

struct Classification {
  DetectedType type;
  std::optional<RiskLevel> risk;  // none: by the file name
};

// `bytes`: the whole content, or at least its first kPrintableSample + 1 bytes; no rule reads further.
Classification classify(std::span<const std::uint8_t> bytes) {
  constexpr Classification kText{of(FileKind::kText), kByName};
  constexpr Classification kUnknown{of(FileKind::kUnknown), kSuspicious};
  if (bytes.empty()) return kText;
  if (bytes.size() < 4) return std::all_of(bytes.begin(), bytes.end(), is_printable) ? kText : kUnknown;
  for (const Signature& signature : kSignatures) {
    if (matches(signature, bytes, signature.least_length)) return {signature.type, signature.risk};
  }
  const auto sample = bytes.first(std::min(bytes.size(), kPrintableSample));
  const auto printable = static_cast<std::size_t>(std::count_if(sample.begin(), sample.end(), is_printable));
  // More than nine in ten printable bytes.
  return printable * 10 > sample.size() * 9 ? kText : kUnknown;
}

bool has_multiple_signatures(std::span<const std::uint8_t> bytes) {
  const auto matching = std::count_if(kSignatures.begin(), kSignatures.end(), [&](const Signature& signature) {
    return matches(signature, bytes, signature.counting_length);
  });
  return matching >= 2;
}

// {"f":..,"s":..,"d":".."} written directly: the Base64 text, checked already, needs no escaping and
// is by far the largest part.
std::string inline_body_json(const std::string& file_name, std::size_t size, std::string_view data_base64) {
  const std::string name = nlohmann::json(file_name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string size_text = std::to_string(size);
  std::string json;
  json.reserve(name.size() + size_text.size() + data_base64.size() + 18);
  json.append("{\"f\":").append(name).append(",\"s\":").append(size_text).append(",\"d\":\"");
  json.append(data_base64).append("\"}");
  return json;
}

// The decoded size of a text within the limit, from its form alone: nothing is decoded here.
base::Expected<std::size_t, FileIntakeError> size_within_limit(std::string_view data_base64) {
  const std::optional<std::size_t> size = base::base64_strict_decoded_size(data_base64);
  if (!size) return base::unexpected(FileIntakeError::kInvalidBase64);
  if (*size >= kInlineFileLimit) return base::unexpected(FileIntakeError::kTooLarge);
  return *size;
}

// The first bytes of a strict text, as many as classification reads (one more than the printable
// sample, which every signature fits in): the whole groups that hold them are a strict text too.
std::vector<std::uint8_t> decode_head(std::string_view data_base64) {
  constexpr std::size_t kHeadText = (kPrintableSample + 1 + 2) / 3 * 4;
  auto head = base::base64_decode_strict(data_base64.substr(0, std::min(data_base64.size(), kHeadText)));
  return head ? std::move(*head) : std::vector<std::uint8_t>{};
}

}  // namespace

std::string_view file_intake_error_text(FileIntakeError error) {
  switch (error) {
    case FileIntakeError::kInvalidBase64: return "invalid base64 encoding";
    case FileIntakeError::kTooLarge: return "file too large (limit: 256KB)";
  }
  return "invalid base64 encoding";
}

base::Expected<FileRiskVerdict, FileIntakeError> assess_file_risk(std::string_view data_base64,
                                                                  std::string_view file_name) {
  std::string name = security::sanitize_file_name(file_name);
  // Checked for form and size before anything is decoded, so no buffer ever exceeds the limit; a
  // safe file is then never decoded beyond the bytes its type is read from.
  const auto size = size_within_limit(data_base64);
  if (!size) return base::unexpected(size.error());
  const std::vector<std::uint8_t> head = decode_head(data_base64);
  const Classification found = classify(head);
  const RiskLevel risk =
      found.risk.value_or(quarantine::is_script_extension(name) ? RiskLevel::kSuspicious : RiskLevel::kSafe);
  if (risk == RiskLevel::kSafe) return FileRiskVerdict{InlineFileBody{inline_body_json(name, *size, data_base64)}};

  FileRiskAssessment assessment;
  assessment.message = "file '" + name + "' detected as " + found.type.display() + " (risk: " +
                       std::string(quarantine::risk_level_text(risk)) + ")";
  assessment.multiple_signatures = has_multiple_signatures(head);
  assessment.file_name = std::move(name);
  assessment.bytes = base::base64_decode_strict(data_base64).value_or(std::vector<std::uint8_t>{});
  assessment.detected_type = found.type;
  assessment.risk = risk;
  return FileRiskVerdict{std::move(assessment)};
}

}  // namespace tavrel::agent::mcp
