#pragma once
// The intake of a small file a host sends inline: the host's Base64 text is read strictly, held to
// the inline size limit, recognised by its first bytes and rated. A harmless file comes back as the
// message body that carries it; a risky one as an assessment the caller quarantines instead of
// sending.
//
// Pure and synchronous; safe from any thread. The text's form and size are checked before anything
// is decoded, so no decoding buffer exceeds the size limit whatever the length of the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/quarantine/file_type.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::mcp {

// Decoded files of this many bytes or more are refused; the read-back view shares the cap.
inline constexpr std::size_t kInlineFileLimit = 262'144;

enum class FileIntakeError : std::uint8_t { kInvalidBase64, kTooLarge };

// "invalid base64 encoding", "file too large (limit: 256KB)".
std::string_view file_intake_error_text(FileIntakeError error);

// The content of a file-inline message: compact JSON {"f": file name, "s": decoded size, "d": the
// Base64 text as the host supplied it}, in that order.
struct InlineFileBody {
  std::string json;
};

// A file that is suspicious or dangerous.
struct FileRiskAssessment {
  std::string file_name;  // sanitised
  std::vector<std::uint8_t> bytes;
  std::string message;  // "file '{file_name}' detected as {type} (risk: {risk})"
  quarantine::DetectedType detected_type;
  quarantine::RiskLevel risk = quarantine::RiskLevel::kSuspicious;
  bool multiple_signatures = false;  // two or more signatures match the content
};

using FileRiskVerdict = std::variant<InlineFileBody, FileRiskAssessment>;

// Decodes `data_base64` (standard alphabet, canonical padding, nothing else), classifies it under
// the sanitised `file_name` and answers the body of a safe file or the assessment of a risky one.
base::Expected<FileRiskVerdict, FileIntakeError> assess_file_risk(std::string_view data_base64,
                                                                  std::string_view file_name);

}  // namespace tavrel::agent::mcp
