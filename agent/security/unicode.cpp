/*
 * Repairs UTF-8 and folds text so that differently written forms of a phrase compare equal. The
 * folding functions convert to ICU's UTF-16 strings, work there and convert back.
 * normalize_for_scan chains the steps in a fixed order, and a normalisation failure falls back to
 * the text before that step.
 */
#include "agent/security/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace tavrel::agent::security {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix of a well-formed sequence at `p` (at least 1): the maximal subpart
// that one U+FFFD replaces.
std::size_t maximal_subpart(const unsigned char* p, const unsigned char* end) {
  unsigned char lead = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Only the second byte has a narrowed range: E0 and F0 exclude overlong forms, ED excludes
  // surrogates, and F4 excludes values above U+10FFFF. Other lead bytes cannot start a sequence
  // and count alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t i = 0; i < need && p + n < end; ++i) {
    unsigned char c = p[n];
    if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  // E2 82 followed by 'A' gives 2, so one U+FFFD replaces both bytes and 'A' survives.
  return n;
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::uint32_t cp = 0;
    std::size_t len = base::utf8_sequence_length(p, end, cp);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      out.append(kReplacement);
      // The step is at least 1, so the loop ends on any input.
      p += maximal_subpart(p, end);
    }
  }
  return out;
}

bool is_invisible(std::uint32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2063) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool is_unicode_space(std::uint32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string full_lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the result independent of the machine's language settings. The length
  // can change, as U+0130 becomes two code points, so offsets do not carry back to the original.
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string nfkc(std::string_view text) {
  const icu::UnicodeString source = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString normalised = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(normalised);
}

std::string normalize_for_scan(std::string_view text) {
  icu::UnicodeString visible;
  icu::UnicodeString source = to_icu(text);
  for (std::int32_t i = 0; i < source.length();) {
    UChar32 cp = source.char32At(i);
    // Removal comes before NFKC because a zero-width space between a letter and its accent would
    // stop them from composing.
    if (!is_invisible(static_cast<std::uint32_t>(cp))) visible.append(cp);
    // Characters beyond U+FFFF take two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(cp);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString normalised = U_SUCCESS(status) ? nfkc->normalize(visible, status) : visible;
  if (U_FAILURE(status)) normalised = visible;
  // Lower-casing must follow NFKC: U+2121 has no lower case of its own but normalises to "TEL",
  // which becomes "tel" only here.
  normalised.toLower(icu::Locale::getRoot());
  return to_utf8(normalised);
}

}  // namespace tavrel::agent::security
