/*
 * Turns the description of one data channel into SDP text and reads a peer's text back into the
 * same struct. Reading goes in three stages: candidate lines are counted and bounded, then one
 * pass over the lines sorts attributes into a session-level and a section-level record, and
 * finally the two records are merged and the required fields checked. Writing is one straight run
 * of lines that formats candidates and the fingerprint through the same helpers callers can use
 * alone. The functions share no state, and a failed read returns an error text, never a
 * half-filled result.
 */
#include "agent/p2p/rtc/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tavrel::agent::p2p::rtc {
namespace {

using base::unexpected;

// A stray CR inside a line separates words like a space, so that no field keeps one.
constexpr std::string_view kBlanks = " \t\r\n";

// Runs of blanks count as one separator, so no word is empty and blank input gives an empty list.
// The words are views into `text`: they must not outlive it, which is why callers copy what they
// keep.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto start = text.find_first_not_of(kBlanks, pos);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(kBlanks, start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text, T max = std::numeric_limits<T>::max()) {
  // Parsed at 64 bits and compared with `max` before narrowing, so 70000 for a 16-bit field is
  // refused instead of wrapping to 4464. The `ptr != end` test refuses trailing characters such as
  // "50x"; from_chars itself takes no sign or leading blank.
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only `text` is lowered, so `prefix` must be passed in lower case. The size test comes first so
// that a short text cannot match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// RFC 8839's ice-char: letters, digits, '+' and '/'.
bool is_ice_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '/';
  });
}

// ICE credentials: ice-chars, at least `min_size` of them and at most 256.
bool is_ice_text(std::string_view value, std::size_t min_size) {
  return value.size() >= min_size && value.size() <= 256 && is_ice_chars(value);
}

std::optional<CertificateFingerprint> parse_fingerprint_hex(std::string_view text) {
  CertificateFingerprint out{};
  // 32 bytes are 64 hex digits and 31 colons, 95 characters in all. With the length fixed here,
  // the indexing below stays in range: byte i starts at i * 3 and its colon stands just before it,
  // so byte 2 is at 6 with a colon at 5.
  if (text.size() != out.size() * 3 - 1) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    const auto pair = text.substr(i * 3, 2);
    // Both digits must be consumed, so a pair like "A:" fails although its first digit parses.
    // Upper and lower case both read.
    const auto [ptr, ec] = std::from_chars(pair.data(), pair.data() + 2, out[i], 16);
    if (ec != std::errc{} || ptr != pair.data() + 2) return std::nullopt;
  }
  return out;
}

std::optional<DtlsSetup> parse_setup(std::string_view value) {
  const auto name = lower(value);
  if (name == "actpass") return DtlsSetup::kActpass;
  if (name == "active") return DtlsSetup::kActive;
  if (name == "passive") return DtlsSetup::kPassive;
  return std::nullopt;
}

// What one level (session or application section) says; the section wins field by field.
struct LevelAttributes {
  std::optional<std::string> ufrag;
  std::optional<std::string> pwd;
  std::optional<CertificateFingerprint> fingerprint;
  std::optional<DtlsSetup> setup;
};

// Takes off at most one CR; the caller has already cut the line at its LF, so CRLF and LF input
// look the same afterwards.
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads one "a=" line into the level; false with a text for a malformed value we rely on.
base::Expected<void, std::string> read_level_attribute(std::string_view name, std::string_view value,
                                                       LevelAttributes& level) {
  // Attribute names match by exact case, and names not listed here succeed without effect. The
  // value is not trimmed, so a trailing blank makes a credential or setup invalid. If an attribute
  // repeats on one level, the later line replaces the earlier.
  if (name == "ice-ufrag") {
    if (!is_ice_text(value, 4)) return unexpected(std::string("invalid ice-ufrag"));
    level.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (!is_ice_text(value, 22)) return unexpected(std::string("invalid ice-pwd"));
    level.pwd = std::string(value);
  } else if (name == "fingerprint") {
    const auto words = split_spaces(value);
    // Other hash functions may stand beside sha-256; only sha-256 is checked.
    if (words.size() == 2 && lower(words[0]) == "sha-256") {
      const auto hex = parse_fingerprint_hex(words[1]);
      if (!hex) return unexpected(std::string("invalid sha-256 fingerprint"));
      level.fingerprint = *hex;
    }
  } else if (name == "setup") {
    const auto setup = parse_setup(value);
    if (!setup) return unexpected(fmt::format("invalid setup '{}'", value));
    level.setup = setup;
  }
  return {};
}

// Lines whose attribute is "candidate", wherever they stand; one pass, nothing kept.
std::size_t count_candidate_lines(std::string_view text) {
  constexpr std::string_view kPrefix = "a=candidate";
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text.substr(start, end - start);
    // Counts the lines whose attribute name parse_sdp would see as "candidate": the name must end
    // at a colon, a CR or the line end, so "a=candidates:" does not count. A line too malformed
    // for parse_candidate still counts.
    if (line.starts_with(kPrefix) &&
        (line.size() == kPrefix.size() || line[kPrefix.size()] == ':' || line[kPrefix.size()] == '\r')) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

}  // namespace

std::optional<Endpoint> Candidate::usable_endpoint() const {
  // The comparison is with lower case because parse_candidate lowers the transport; a Candidate
  // filled in by hand must do the same.
  if (component != 1 || transport != "udp") return std::nullopt;
  auto endpoint = parse_ip_address(address, port);
  if (!endpoint || !endpoint->is_ipv4()) return std::nullopt;
  return endpoint;
}

base::Expected<Candidate, std::string> parse_candidate(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!starts_with_ci(text, "candidate:")) return unexpected(std::string("candidate: missing 'candidate:' prefix"));
  // Ten is the length of "candidate:", checked just above in any letter case; the foundation
  // follows directly.
  text.remove_prefix(10);
  const auto words = split_spaces(text);
  // Eight words are the fixed part, foundation to type, so the indexes 0 to 7 below are valid. Ten
  // words add one extension pair and pass; nine leave a name without a value and fail at the end.
  if (words.size() < 8) return unexpected(std::string("candidate: too few fields"));
  Candidate candidate;
  candidate.foundation = std::string(words[0]);
  const auto component = parse_unsigned<std::uint32_t>(words[1], 256);
  if (!component || *component == 0) return unexpected(std::string("candidate: invalid component"));
  candidate.component = *component;
  candidate.transport = lower(words[2]);
  const auto priority = parse_unsigned<std::uint32_t>(words[3]);
  if (!priority) return unexpected(std::string("candidate: invalid priority"));
  candidate.priority = *priority;
  candidate.address = std::string(words[4]);
  const auto port = parse_unsigned<std::uint16_t>(words[5]);
  if (!port) return unexpected(std::string("candidate: invalid port"));
  candidate.port = *port;
  if (words[6] != "typ") return unexpected(std::string("candidate: missing 'typ'"));
  candidate.type = std::string(words[7]);
  // Extensions come as name/value pairs (generation, ufrag, network-id, raddr, ...): read past.
  if ((words.size() - 8) % 2 != 0) return unexpected(std::string("candidate: extension without a value"));
  return candidate;
}

// Fields are written as they stand, without checks. A blank inside one would shift the words after
// it when the line is read back.
std::string write_candidate(const Candidate& c) {
  return fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                     c.address, c.port, c.type);
}

std::string_view dtls_setup_name(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::kActpass: return "actpass";
    case DtlsSetup::kActive: return "active";
    case DtlsSetup::kPassive: return "passive";
  }
  // Reached only by a value outside the enumerators, since the switch covers all three.
  return "actpass";
}

std::string format_fingerprint(const CertificateFingerprint& fingerprint) {
  std::string out;
  // Room for three characters a byte, 96 for 32 bytes; 95 are used because the first byte has no
  // colon.
  out.reserve(fingerprint.size() * 3);
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02X}", fingerprint[i]);
  }
  return out;
}

std::string write_sdp(const SessionDescription& d) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", d.session_id));
  line("s=-");
  line("t=0 0");
  // The group refers to the section by its mid, so this value and the a=mid line below must stay
  // the same.
  line(fmt::format("a=group:BUNDLE {}", d.mid));
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line(fmt::format("a=ice-ufrag:{}", d.ice_ufrag));
  line(fmt::format("a=ice-pwd:{}", d.ice_pwd));
  line(fmt::format("a=fingerprint:sha-256 {}", format_fingerprint(d.fingerprint)));
  // An unset setup is written as actpass, so reading the text back gives kActpass rather than an
  // empty optional.
  line(fmt::format("a=setup:{}", dtls_setup_name(d.setup.value_or(DtlsSetup::kActpass))));
  line(fmt::format("a=mid:{}", d.mid));
  line(fmt::format("a=sctp-port:{}", d.sctp_port));
  line(fmt::format("a=max-message-size:{}", d.max_message_size));
  for (const auto& candidate : d.candidates) line("a=" + write_candidate(candidate));
  return out;
}

base::Expected<SessionDescription, std::string> parse_sdp(SdpType type, std::string_view text) {
  // Done before any candidate is stored, so the list built below cannot exceed the limit: 100
  // lines pass, 101 are refused.
  if (count_candidate_lines(text) > kMaxRemoteCandidates) {
    return unexpected(fmt::format("more than {} candidates in the session description", kMaxRemoteCandidates));
  }
  SessionDescription d;
  d.type = type;
  LevelAttributes session;
  LevelAttributes section;
  // Tracks which section the current line belongs to. It starts at the session level;
  // kAfterApplication is final, so a second application section cannot overwrite what the first
  // one gave.
  enum class Where { kSession, kApplication, kOtherMedia, kAfterApplication } where = Where::kSession;
  std::optional<std::string> mid;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint32_t> max_message_size;

  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = strip_line_end(text.substr(0, end));
    // The last line may lack its LF; consuming the whole rest then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() < 2 || line[1] != '=') continue;
    const auto body = line.substr(2);
    if (line[0] == 'm') {
      const auto words = split_spaces(body);
      // Only the first application section counts; audio or video sections are passed over.
      const bool application = words.size() >= 3 && words[0] == "application" &&
                               words[2].find("SCTP") != std::string_view::npos;
      if (where == Where::kApplication || where == Where::kAfterApplication) {
        where = Where::kAfterApplication;
      } else {
        where = application ? Where::kApplication : Where::kOtherMedia;
      }
      continue;
    }
    if (line[0] == 'o' && where == Where::kSession) {
      const auto words = split_spaces(body);
      // The id is the second word of the origin line. One that does not read becomes 0 rather than
      // an error.
      if (words.size() >= 2) d.session_id = parse_unsigned<std::uint64_t>(words[1]).value_or(0);
      continue;
    }
    // Attributes of other media sections are dropped here, so an audio section's credentials never
    // reach the merge.
    if (line[0] != 'a' || (where != Where::kSession && where != Where::kApplication)) continue;
    const auto colon = body.find(':');
    const auto name = body.substr(0, colon);
    // Only the first colon splits, so the colons inside a fingerprint stay in the value. Without a
    // colon the whole body is the name and the value is empty, which fails for "ice-ufrag" but is
    // harmless for an unknown flag.
    const auto value = colon == std::string_view::npos ? std::string_view{} : body.substr(colon + 1);
    // A malformed value at the session level fails the whole read even if the section carries a
    // good one, because the merge happens only after the loop.
    auto read = read_level_attribute(name, value, where == Where::kSession ? session : section);
    if (!read) return unexpected(read.error());
    if (where != Where::kApplication) continue;
    if (name == "mid") {
      mid = std::string(value);
    } else if (name == "sctp-port") {
      sctp_port = parse_unsigned<std::uint16_t>(value);
      if (!sctp_port) return unexpected(std::string("invalid sctp-port"));
    } else if (name == "max-message-size") {
      max_message_size = parse_unsigned<std::uint32_t>(value);
      if (!max_message_size) return unexpected(std::string("invalid max-message-size"));
    } else if (name == "candidate") {
      // A candidate of a form we cannot read is one path fewer, not a broken description.
      if (auto candidate = parse_candidate(body)) d.candidates.push_back(std::move(*candidate));
    }
  }

  // These two states mean no application section was ever entered; empty text ends here too.
  if (where == Where::kSession || where == Where::kOtherMedia) {
    return unexpected(std::string("no application section in the session description"));
  }
  auto ufrag = section.ufrag ? section.ufrag : session.ufrag;
  auto pwd = section.pwd ? section.pwd : session.pwd;
  if (!ufrag || !pwd) return unexpected(std::string("missing ICE credentials in the session description"));
  const auto fingerprint = section.fingerprint ? section.fingerprint : session.fingerprint;
  if (!fingerprint) return unexpected(std::string("missing sha-256 fingerprint in the session description"));
  d.ice_ufrag = std::move(*ufrag);
  d.ice_pwd = std::move(*pwd);
  d.fingerprint = *fingerprint;
  d.setup = section.setup ? section.setup : session.setup;
  if (mid) d.mid = std::move(*mid);
  // The defaults stand in only for absent lines; a line present but unreadable has already
  // returned an error in the loop.
  d.sctp_port = sctp_port.value_or(kDefaultSctpPort);
  d.max_message_size = max_message_size.value_or(kMaxMessageSize);
  return d;
}

}  // namespace tavrel::agent::p2p::rtc
