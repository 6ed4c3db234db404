#pragma once
// Content scans of incoming text: the prompt-injection scanner, the claim filter and the pipeline
// that runs both and hands passing text to the preview sanitiser.
//
// Pure functions of their input, safe from any thread; none fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::agent::security {

struct ScanVerdict {
  enum class Kind { kClean, kSuspicious, kBlocked };
  Kind kind = Kind::kClean;
  std::string detail;  // the findings joined with "; "; empty for kClean

  static ScanVerdict clean() { return {}; }
  bool operator==(const ScanVerdict&) const = default;
};

struct LayerResult {
  ScanVerdict verdict;
  std::string layer;  // "pi_scanner" or "banned_terms"
};

struct SanitizedInbound {
  std::string text;                 // framed safe text, or the fixed blocked text
  std::vector<LayerResult> layers;  // always "pi_scanner" then "banned_terms"
  std::optional<std::string> block_reason;
  bool blocked = false;
};

inline constexpr std::string_view kBlockedText = "[message blocked by security pipeline]";

// Injection phrases, hidden characters and Base64-wrapped phrases; three or more points block.
ScanVerdict scan_for_injection(std::string_view text);
// Claims the product must not make; at most Suspicious.
ScanVerdict check_banned_terms(std::string_view text);
// Both scans in order, then markdown_to_safe_text for a text that is not blocked.
SanitizedInbound sanitize_inbound_text(std::string_view text);

}  // namespace tavrel::agent::security
