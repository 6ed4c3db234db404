/*
 * Exercises reading and writing WebRTC session descriptions and ICE candidate lines. Input comes
 * from two sources: a browser-style offer kept as text, which helpers convert to CRLF or edit by
 * one substitution, and a SessionDescription built in code, which is written out and read back.
 * Refusals are tables of input and exact error text, so rewording a parser error breaks them.
 * Helpers build fresh strings and structs per call, so the tests share constants but no mutable
 * state and can run in any order.
 */
#include "agent/p2p/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sdp_test {

using namespace tavrel::agent::p2p::rtc;

// Must stay equal to the a=fingerprint line that kBrowserOffer spells out again. Tests compare the
// parsed digest with this text, and the sha-1 case finds the offer's line by building it from this
// constant. The form is 32 upper-case hex pairs joined by colons.
constexpr std::string_view kFingerprintText =
    "3E:91:0A:B7:55:C2:19:F0:8D:6A:27:E4:4B:90:1C:D3:A8:5F:62:0E:B1:7C:49:D6:2A:F8:93:05:6E:C1:3B:74";

// A data-channel-only offer as a Chromium-based peer writes it (LF form; the CRLF form is derived).
constexpr std::string_view kBrowserOffer =
    "v=0\n"
    "o=- 4215775240449105457 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.1.7 54321 typ host generation 0 network-id 1 network-cost 10\n"
    "a=candidate:3233021951 1 tcp 1518280447 192.168.1.7 9 typ host tcptype active generation 0 network-id 1\n"
    "a=candidate:842163049 1 udp 1686052607 203.0.113.5 61000 typ srflx raddr 192.168.1.7 rport 54321 generation 0 "
    "ufrag Ab3d network-id 1\n"
    "a=candidate:1 1 udp 2122194687 2001:db8::5 50000 typ host generation 0\n"
    "a=candidate:2 1 udp 2113937151 5f1e1b0c-0d3a-4a52-9b7e-6f0f3a1e2c11.local 50001 typ host generation 0\n"
    "a=ice-ufrag:Ab3d\n"
    "a=ice-pwd:HtnXoPI6Q2UX1TfchzAk5Lr9\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 "
    "3E:91:0A:B7:55:C2:19:F0:8D:6A:27:E4:4B:90:1C:D3:A8:5F:62:0E:B1:7C:49:D6:2A:F8:93:05:6E:C1:3B:74\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n";

// Puts a CR before each LF, so the input must be in LF form; text that already has CRLF would end
// up with two CRs per line.
std::string with_crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Changes the first occurrence only, so `from` must be long enough to hit the intended line. Text
// that is not found is reported and returned unedited; without that check a refusal case could go
// on testing the intact offer. It uses EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Gives 32 distinct bytes that are easy to predict: 01, 08, 0F and so on up to 31 * 7 + 1 = 218,
// DA in hex, which still fits a byte. The fingerprint line expected in the writer test spells out
// this sequence, so the two change together.
CertificateFingerprint sample_fingerprint() {
  CertificateFingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return fp;
}

// Leaves mid and sctp_port at their defaults, which the writer test then expects to see as 0 and
// 5000. The ufrag has the minimum of 4 characters and includes + and /, the two ice-char symbols
// that are neither letters nor digits.
SessionDescription sample_offer() {
  SessionDescription d;
  d.type = SdpType::kOffer;
  // The largest 64-bit unsigned value, so a writer or reader that went through a signed or
  // narrower type would show up.
  d.session_id = 18446744073709551615ULL;
  d.ice_ufrag = "aB+/";
  d.ice_pwd = "abcdefghijklmnopqrstuvwx";
  d.fingerprint = sample_fingerprint();
  d.setup = DtlsSetup::kActpass;
  // The priorities follow the usual ICE formula for host candidates: 126 * 2^24 + 65535 * 2^8 +
  // 255 = 2130706431 for the first, and a local preference one lower gives 256 less, 2130706175,
  // for the second.
  d.candidates = {
      Candidate{"1", 1, "udp", 2130706431, "127.0.0.1", 40000, "host"},
      Candidate{"2", 1, "udp", 2130706175, "10.0.0.2", 40000, "host"},
  };
  return d;
}

// Pins the complete text, so the order of the lines, the CRLF after the last one and the
// candidates following the other attributes in list order all count. A new attribute in the writer
// has to be added here too.
TEST(RtcSdp, OurOfferIsWrittenLineByLineWithCrlf) {
  const std::string expected =
      "v=0\r\n"
      "o=- 18446744073709551615 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:aB+/\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 01:08:0F:16:1D:24:2B:32:39:40:47:4E:55:5C:63:6A:71:78:7F:86:8D:94:9B:A2:A9:B0:B7:BE:C5:"
      "CC:D3:DA\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n"
      "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"
      "a=candidate:2 1 udp 2130706175 10.0.0.2 40000 typ host\r\n";
  EXPECT_EQ(write_sdp(sample_offer()), expected);
}

// Round trip through both functions, compared as whole structs. The answer varies what the offer
// leaves alone: another setup role, a mid that is not a number and an empty candidate list. The
// type is handed to parse_sdp because the text itself does not carry it.
TEST(RtcSdp, OurOfferAndAnswerReadBack) {
  auto answer = sample_offer();
  answer.type = SdpType::kAnswer;
  answer.setup = DtlsSetup::kActive;
  answer.mid = "data";
  answer.candidates.clear();
  for (const auto& written : {sample_offer(), answer}) {
    SCOPED_TRACE(write_sdp(written));
    const auto read = parse_sdp(written.type, write_sdp(written));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, written);
  }
}

// Both line endings must give the same result. Lines the reader has no field for, such as
// extmap-allow-mixed and msid-semantic, must not make it fail.
TEST(RtcSdp, BrowserOfferReadsWithLfAndCrlf) {
  for (const auto& text : {std::string(kBrowserOffer), with_crlf(kBrowserOffer)}) {
    const auto read = parse_sdp(SdpType::kOffer, text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->session_id, 4215775240449105457ULL);
    EXPECT_EQ(read->ice_ufrag, "Ab3d");
    EXPECT_EQ(read->ice_pwd, "HtnXoPI6Q2UX1TfchzAk5Lr9");
    EXPECT_EQ(format_fingerprint(read->fingerprint), kFingerprintText);
    EXPECT_EQ(read->setup, DtlsSetup::kActpass);
    EXPECT_EQ(read->mid, "0");
    EXPECT_EQ(read->sctp_port, 5000);
    // All five lines are kept, including the TCP, IPv6 and .local ones that usable_endpoint()
    // later turns down: reading a candidate and being able to use it are separate steps. The size
    // is asserted first because the indexing below depends on it.
    ASSERT_EQ(read->candidates.size(), 5u);
    EXPECT_EQ(read->candidates[0].address, "192.168.1.7");
    EXPECT_EQ(read->candidates[0].port, 54321);
    EXPECT_EQ(read->candidates[4].address, "5f1e1b0c-0d3a-4a52-9b7e-6f0f3a1e2c11.local");
  }
}

TEST(RtcSdp, AttributesFallBackToTheSessionLevelAndTheSectionWins) {
  // Credentials and fingerprint only at the session level; the section's setup overrides the
  // session's; no sctp-port means 5000.
  const std::string text =
      "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:Sess\r\na=ice-pwd:SessionLevelPassword0000\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "a=fingerprint:SHA-256 " +
      std::string(kFingerprintText) +
      "\r\na=setup:active\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:Audi\r\na=sctp-port:1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=setup:passive\r\na=mid:dc\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:Late\r\na=sctp-port:6000\r\n";
  // The first application section is the one read. The audio section before it and the second
  // application section after it carry their own ufrag and sctp-port (Audi and 1, Late and 6000)
  // as decoys, and none of those may leak into the result. The sha-1 fingerprint is skipped in
  // favour of the sha-256 one, whose algorithm name matches in upper case too.
  const auto read = parse_sdp(SdpType::kAnswer, text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->ice_ufrag, "Sess");
  EXPECT_EQ(read->ice_pwd, "SessionLevelPassword0000");
  EXPECT_EQ(format_fingerprint(read->fingerprint), kFingerprintText);
  EXPECT_EQ(read->setup, DtlsSetup::kPassive);
  EXPECT_EQ(read->mid, "dc");
  EXPECT_EQ(read->sctp_port, 5000);

  // The expectation of 5000 above would also hold if the attribute were ignored altogether, so a
  // different port shows that it is really read.
  const auto custom_port =
      parse_sdp(SdpType::kOffer, replace(std::string(kBrowserOffer), "sctp-port:5000", "sctp-port:5001"));
  ASSERT_TRUE(custom_port.has_value());
  EXPECT_EQ(custom_port->sctp_port, 5001);
}

// Each case damages one thing in an offer that otherwise reads well, so the error can come from
// that change alone. An absent attribute and a malformed one give different errors: with only a
// sha-1 line the sha-256 fingerprint is missing, while one with 31 bytes or a G among its digits
// is invalid.
TEST(RtcSdp, IncompleteDescriptionsAreRefused) {
  const std::string offer(kBrowserOffer);
  const std::string sha256_line = std::string("a=fingerprint:sha-256 ") + std::string(kFingerprintText) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The ufrag cases search for the full attribute name because a candidate line earlier in the
  // offer also contains "ufrag Ab3d". In the values, '-' is not an ice-char, 70000 exceeds the
  // 16-bit port range, and holdconn is a setup role the standard knows but this parser refuses.
  const Case cases[] = {
      {"empty", "", "no application section in the session description"},
      {"audio only",
       replace(offer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "no application section in the session description"},
      {"no ufrag", replace(offer, "a=ice-ufrag:Ab3d\n", ""), "missing ICE credentials in the session description"},
      {"no pwd", replace(offer, "a=ice-pwd:HtnXoPI6Q2UX1TfchzAk5Lr9\n", ""),
       "missing ICE credentials in the session description"},
      {"sha-1 only",
       replace(offer, sha256_line, "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n"),
       "missing sha-256 fingerprint in the session description"},
      {"short fingerprint", replace(offer, ":3B:74\n", ":3B\n"), "invalid sha-256 fingerprint"},
      {"bad hex", replace(offer, "3E:91", "3G:91"), "invalid sha-256 fingerprint"},
      {"short pwd", replace(offer, "HtnXoPI6Q2UX1TfchzAk5Lr9", "short"), "invalid ice-pwd"},
      {"ufrag outside ice-char", replace(offer, "a=ice-ufrag:Ab3d", "a=ice-ufrag:Ab-d"), "invalid ice-ufrag"},
      {"setup", replace(offer, "a=setup:actpass", "a=setup:holdconn"), "invalid setup 'holdconn'"},
      {"sctp-port", replace(offer, "sctp-port:5000", "sctp-port:70000"), "invalid sctp-port"},
  };
  for (const auto& c : cases) {
    const auto read = parse_sdp(SdpType::kOffer, c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

// Covers three things about single lines: which ones are read, which of those yield an endpoint,
// and the exact error for those refused. The prefix may come with or without "a=", and the
// transport name may be in either case.
TEST(RtcSdp, CandidateLines) {
  struct Case {
    std::string_view line;
    std::string_view usable;  // "" when read but not checked
  };
  const Case read_cases[] = {
      {"candidate:1467250027 1 udp 2122260223 192.168.1.7 54321 typ host generation 0 network-id 1 network-cost 10",
       "192.168.1.7:54321"},
      {"a=candidate:1 1 UDP 2122260223 127.0.0.1 9 typ host ufrag Ab3d", "127.0.0.1:9"},
      {"candidate:842163049 1 udp 1686052607 203.0.113.5 61000 typ srflx raddr 192.168.1.7 rport 54321",
       "203.0.113.5:61000"},
      {"candidate:3233021951 1 tcp 1518280447 192.168.1.7 9 typ host tcptype active generation 0", ""},
      {"candidate:1 1 udp 2122194687 2001:db8::5 50000 typ host generation 0", ""},
      {"candidate:2 1 udp 2113937151 5f1e1b0c-0d3a-4a52-9b7e-6f0f3a1e2c11.local 50001 typ host", ""},
      {"candidate:1 2 udp 2122260222 192.168.1.7 54322 typ host", ""},
  };
  for (const auto& c : read_cases) {
    const auto candidate = parse_candidate(c.line);
    ASSERT_TRUE(candidate.has_value()) << c.line << ": " << candidate.error();
    // Empty for the TCP, IPv6, .local and component 2 rows. These are well-formed candidates, so
    // they must parse without error and be turned down only here.
    const auto endpoint = candidate->usable_endpoint();
    EXPECT_EQ(endpoint ? endpoint->to_string() : "", c.usable) << c.line;
  }

  // The numbers sit just past their limits: component 0, priority 2^32 and port 65536. Fields
  // after the type come in name and value pairs, so a lone "generation" at the end is an error.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"1 1 udp 1 1.2.3.4 5 typ host", "candidate: missing 'candidate:' prefix"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ", "candidate: too few fields"},
      {"candidate:1 0 udp 1 1.2.3.4 5 typ host", "candidate: invalid component"},
      {"candidate:1 1 udp 4294967296 1.2.3.4 5 typ host", "candidate: invalid priority"},
      {"candidate:1 1 udp 1 1.2.3.4 65536 typ host", "candidate: invalid port"},
      {"candidate:1 1 udp 1 1.2.3.4 5 type host", "candidate: missing 'typ'"},
      {"candidate:1 1 udp 1 1.2.3.4 5 typ host generation", "candidate: extension without a value"},
  };
  for (const auto& [line, error] : refused) {
    const auto candidate = parse_candidate(line);
    ASSERT_FALSE(candidate.has_value()) << line;
    EXPECT_EQ(candidate.error(), error) << line;
  }

  const Candidate ours{"7", 1, "udp", 2130706431, "127.0.0.1", 4242, "host"};
  EXPECT_EQ(parse_candidate(write_candidate(ours)).value(), ours);
}

// An offer with `count` candidate lines in its application section, or `elsewhere` of them in an
// audio section before it.
std::string offer_with_candidates(std::size_t count, std::size_t elsewhere = 0) {
  // Host number and port together keep the generated endpoints distinct: i = 249 gives host 250 on
  // port 10000, and i = 250 starts again at host 1 on port 10001.
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 192.0.2." + std::to_string(i % 250 + 1) + " " +
             std::to_string(10000 + i / 250) + " typ host\r\n";
  }
  std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  for (std::size_t i = 0; i < elsewhere; ++i) audio += "a=candidate:a" + std::to_string(i) + " 1 udp 1 192.0.2.1 9 typ host\r\n";
  std::string offer = with_crlf(kBrowserOffer);
  offer = replace(offer, "m=application", (elsewhere > 0 ? audio : std::string()) + "m=application");
  // Appending works because the application section is the last one in the browser offer, so
  // whatever follows belongs to it.
  return offer + lines;
}

// More candidate lines than a connection keeps: refused before anything is read, wherever they
// stand; up to the limit they are all read.
TEST(RtcSdp, DescriptionsWithMoreThanAHundredCandidateLinesAreRefused) {
  struct Case {
    std::size_t in_section;
    std::size_t elsewhere;
    std::optional<std::size_t> read;  // nothing: refused
  };
  // With the offer's own five lines the totals are 100, 101, 100, 101 and 40,000. Candidates in
  // the audio section count towards the limit but are not returned, so 90 + 5 + 5 passes and
  // yields 95.
  const Case cases[] = {{95, 0, 100}, {96, 0, std::nullopt}, {90, 5, 95}, {90, 6, std::nullopt},
                        {40'000 - 5, 0, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_section);
    SCOPED_TRACE(c.elsewhere);
    // The browser offer itself carries five candidate lines.
    for (const auto type : {SdpType::kOffer, SdpType::kAnswer}) {
      const auto read = parse_sdp(type, offer_with_candidates(c.in_section, c.elsewhere));
      if (c.read) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->candidates.size(), *c.read);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "more than 100 candidates in the session description");
      }
    }
  }
}

}  // namespace sdp_test
