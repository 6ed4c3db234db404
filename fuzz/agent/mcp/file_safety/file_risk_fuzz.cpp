// A host's file name and Base64 text: the intake answers an error that matches the text's form, a
// body whose "s" is the decoded size and whose "d" is the text itself, or an assessment holding the
// decoded bytes. Input: the name, a NUL, then the text (no NUL: the whole input is the text).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/mcp/dispatcher/file_risk.hpp"
#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::mcp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view name = split == std::string_view::npos ? "file.bin" : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);

  const auto verdict = assess_file_risk(text, name);
  const auto decoded_size = tavrel::base::base64_strict_decoded_size(text);
  if (!verdict) {
    const bool well_formed = verdict.error() == FileIntakeError::kTooLarge;
    if (decoded_size.has_value() != well_formed) std::abort();
    if (well_formed && *decoded_size < kInlineFileLimit) std::abort();
    return 0;
  }
  if (!decoded_size || *decoded_size >= kInlineFileLimit) std::abort();
  if (const auto* body = std::get_if<InlineFileBody>(&*verdict)) {
    const auto json = nlohmann::ordered_json::parse(body->json, nullptr, false);
    if (!json.is_object() || json.size() != 3 || json.begin().key() != "f") std::abort();
    if (json.value("s", std::uint64_t{0}) != *decoded_size || !json["d"].is_string() || json["d"] != text) std::abort();
    return 0;
  }
  const auto& assessment = std::get<FileRiskAssessment>(*verdict);
  const auto decoded = tavrel::base::base64_decode_strict(text);
  if (!decoded || assessment.bytes != *decoded) std::abort();
  if (assessment.risk == tavrel::agent::quarantine::RiskLevel::kSafe) std::abort();
  if (assessment.message.rfind("file '" + assessment.file_name + "' detected as ", 0) != 0) std::abort();
  return 0;
}
