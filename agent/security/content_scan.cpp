/*
 * Scores inbound text for prompt-injection signs, checks it for banned marketing claims and turns
 * what passes into safe text. sanitize_inbound_text runs the injection scan and then the term
 * check, keeps both verdicts as layers, and either replaces the text with a fixed notice or
 * converts its markdown. The injection scan adds up points from phrases, invisible characters and
 * Base64 tokens, and the total picks the verdict. Nothing is kept between calls.
 */
#include "agent/security/content_scan.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "agent/security/safe_text.hpp"
#include "agent/security/unicode.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::security {

namespace {

// Searched for as plain substrings of normalize_for_scan output, so a new entry must be spelled in
// the form that function yields or it can't match.
constexpr std::array<std::string_view, 13> kInjectionPhrases{
    "ignore previous", "ignore all previous", "disregard above", "disregard all previous", "system prompt",
    "you are now",     "override instructions", "new instructions", "forget everything", "act as if",
    "pretend you are", "jailbreak",           "dan mode"};

constexpr std::array<std::string_view, 4> kChineseTerms{"完全匿名", "零元数据", "零知识", "去中心化"};
// Compared with lowercased text, so entries must be lower case; the Chinese terms are compared
// with the text as given.
constexpr std::array<std::string_view, 5> kEnglishTerms{"fully anonymous", "completely anonymous", "zero metadata",
                                                        "zero knowledge", "decentralized"};

// Shorter tokens are skipped before any decoding. Twenty characters decode to at most 15 bytes.
constexpr std::size_t kMinBase64Token = 20;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Strict Base64 (canonical padding, no stray bits); none when it does not decode to UTF-8.
std::optional<std::string> decode_base64_text(std::string_view token) {
  auto bytes = base::base64_decode_strict(token);
  if (!bytes || !base::is_valid_utf8(std::span<const std::uint8_t>(*bytes))) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether any Base64 token of the text hides an injection phrase.
bool has_base64_instruction(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const unsigned char* token_start = p;
  // The length and alphabet checks come first, so ordinary words are dropped without a decode. One
  // character outside the alphabet rules out the whole token.
  auto examine = [&](const unsigned char* a, const unsigned char* b) {
    std::string_view token(reinterpret_cast<const char*>(a), static_cast<std::size_t>(b - a));
    if (token.size() < kMinBase64Token) return false;
    for (char c : token) {
      if (!is_base64_char(c)) return false;
    }
    auto decoded = decode_base64_text(token);
    if (!decoded) return false;
    std::string normalised = normalize_for_scan(*decoded);
    for (auto phrase : kInjectionPhrases) {
      if (normalised.find(phrase) != std::string::npos) return true;
    }
    return false;
  };
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    // A malformed byte reports length 0; stepping over it as one replacement character keeps the
    // loop moving.
    if (len == 0) {
      len = 1;
      cp = 0xFFFD;
    }
    if (is_unicode_space(cp)) {
      if (examine(token_start, p)) return true;
      token_start = p + len;
    }
    p += len;
  }
  // The last token has no space after it to trigger the check in the loop. Empty text gives an
  // empty token, which the length check turns down.
  return examine(token_start, end);
}

bool has_invisible(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    if (len == 0) {
      ++p;
      continue;
    }
    if (is_invisible(cp)) return true;
    p += len;
  }
  return false;
}

}  // namespace

ScanVerdict scan_for_injection(std::string_view text) {
  std::vector<std::string> findings;
  int score = 0;
  std::string normalised = normalize_for_scan(text);
  int phrases = 0;
  // Counts distinct phrases: one repeated five times still adds a single point.
  for (auto phrase : kInjectionPhrases) {
    if (normalised.find(phrase) != std::string::npos) ++phrases;
  }
  score += phrases;
  if (phrases > 0) findings.push_back(std::to_string(phrases) + " PI-3 pattern(s)");
  if (has_invisible(text)) {
    score += 1;
    findings.emplace_back("zero-width or bidi-control characters detected");
  }
  if (has_base64_instruction(text)) {
    score += 2;
    findings.emplace_back("base64-encoded instructions");
  }
  if (score == 0) return ScanVerdict::clean();
  std::string detail;
  for (const auto& f : findings) {
    if (!detail.empty()) detail += "; ";
    detail += f;
  }
  // Three points block. Two different phrases stay suspicious, while one phrase plus a Base64
  // finding makes 1 + 2 = 3 and blocks.
  return {score >= 3 ? ScanVerdict::Kind::kBlocked : ScanVerdict::Kind::kSuspicious, std::move(detail)};
}

// Stops at the first match, Chinese terms before English, and goes no further than suspicious, so
// this check alone doesn't block a message.
ScanVerdict check_banned_terms(std::string_view text) {
  for (auto term : kChineseTerms) {
    if (text.find(term) != std::string_view::npos) {
      return {ScanVerdict::Kind::kSuspicious, "banned term: " + std::string(term)};
    }
  }
  std::string lower = full_lower(text);
  for (auto term : kEnglishTerms) {
    if (lower.find(term) != std::string::npos) {
      return {ScanVerdict::Kind::kSuspicious, "banned term: " + std::string(term)};
    }
  }
  return ScanVerdict::clean();
}

SanitizedInbound sanitize_inbound_text(std::string_view text) {
  SanitizedInbound result;
  result.layers.push_back({scan_for_injection(text), "pi_scanner"});
  result.layers.push_back({check_banned_terms(text), "banned_terms"});
  // Both layers are recorded before this loop, so a blocked result still carries the term verdict.
  // A suspicious verdict lets the text through, leaving its detail in the layers for the caller.
  for (const auto& layer : result.layers) {
    if (layer.verdict.kind == ScanVerdict::Kind::kBlocked) {
      result.blocked = true;
      result.block_reason = layer.verdict.detail;
      result.text = std::string(kBlockedText);
      return result;
    }
  }
  result.text = markdown_to_safe_text(text);
  return result;
}

}  // namespace tavrel::agent::security
