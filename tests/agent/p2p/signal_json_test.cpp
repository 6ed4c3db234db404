/*
 * These tests pin down the JSON text that peers exchange while setting up a connection. One
 * direction checks the exact bytes that write_p2p_signal produces and that parse_p2p_signal turns
 * them back into an equal signal. The other feeds hand-written text to parse_p2p_signal and
 * read_candidate_info and compares either the parsed value or a fragment of the error. The tests
 * are tables of rows run through a loop, and they share no state, so a new form or refusal needs
 * just a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent/p2p/signal.hpp"

namespace p2p_signal_json_test {

using namespace tavrel::agent;
using namespace tavrel::agent::p2p;

// Offer and Answer carry their text under "sdp", while IceCandidate carries it under "candidate".
// That candidate is itself JSON text, so it travels as an escaped string and not as a nested
// object.
TEST(P2pSignalJson, WrittenCompactTypeFirstAndReadBack) {
  struct Row {
    P2PSignal signal;
    std::string json;
  };
  const Row rows[] = {
      {{P2PSignalKind::Offer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}, R"({"type":"Offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})"},
      {{P2PSignalKind::Answer, "a \"quoted\" answer"}, R"({"type":"Answer","sdp":"a \"quoted\" answer"})"},
      {{P2PSignalKind::IceCandidate, R"({"candidate":"candidate:1 1 udp 2 127.0.0.1 9 typ host"})"},
       R"({"type":"IceCandidate","candidate":"{\"candidate\":\"candidate:1 1 udp 2 127.0.0.1 9 typ host\"}"})"},
  };
  for (const auto& row : rows) {
    // The comparison is on the whole string, so a change in member order, spacing or escaping
    // fails here even if the result would still parse.
    EXPECT_EQ(write_p2p_signal(row.signal), row.json);
    const auto back = parse_p2p_signal(row.json);
    ASSERT_TRUE(back) << row.json;
    EXPECT_EQ(*back, row.signal);
  }
}

// A peer's signal is one flat object: nesting is refused at once, however deep, and "type" is
// looked at only when it is a string.
TEST(P2pSignalJson, ReadsOnlyFlatObjectsWithAStringType) {
  // Wraps the inner text in balanced brackets: depth 2 around "1" gives [[1]]. The text stays well
  // formed, so a refusal comes from the depth and not from a missing bracket.
  const auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  struct Row {
    std::string json;
    std::optional<P2PSignal> expected;  // nothing: refused
    // An empty part is found in every string, so such a row checks the refusal alone and leaves
    // the wording open.
    std::string error_part;
  };
  const Row rows[] = {
      {R"({"type":"Offer","sdp":"o"})", P2PSignal{P2PSignalKind::Offer, "o"}, ""},
      {R"({"sdp":"a","type":"Answer","extra":{"x":[1,2]}})", P2PSignal{P2PSignalKind::Answer, "a"}, ""},
      {R"({"type":"IceCandidate","candidate":"c"})", P2PSignal{P2PSignalKind::IceCandidate, "c"}, ""},
      // A repeated member keeps its last value.
      {R"({"type":"Offer","sdp":"first","sdp":"last"})", P2PSignal{P2PSignalKind::Offer, "last"}, ""},
      {R"({"type":)" + nested(100'000, "") + R"(,"sdp":"x"})", std::nullopt, "recursion limit exceeded"},
      {R"({"type":"Offer","sdp":"x","extra":)" + nested(200, "1") + "}", std::nullopt, "recursion limit exceeded"},
      {R"({"type":7,"sdp":"x"})", std::nullopt, "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":null,"sdp":"x"})", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"({"type":{"Offer":1},"sdp":"x"})", std::nullopt, "invalid type: map, expected variant identifier"},
      {R"({"type":["Offer"],"sdp":"x"})", std::nullopt, "invalid type: sequence, expected variant identifier"},
      {R"({"type":"Hello","sdp":"x"})", std::nullopt, "unknown variant `Hello`"},
      {R"({"sdp":"x"})", std::nullopt, "missing field `type`"},
      {R"({"type":"IceCandidate","sdp":"x"})", std::nullopt, "missing field `candidate`"},
      {R"({"type":"Offer","sdp":5})", std::nullopt, "field `sdp` must be a string"},
      {R"(["Offer","x"])", std::nullopt, "must be a JSON object"},
      {R"({"type":"Offer","sdp":"x"} {})", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    // One row holds 200,000 brackets, so failure messages show just the first 60 characters.
    const std::string shown = row.json.substr(0, 60);
    const auto signal = parse_p2p_signal(row.json);
    if (row.expected) {
      ASSERT_TRUE(signal) << shown << ": " << signal.error();
      EXPECT_EQ(*signal, *row.expected) << shown;
    } else {
      ASSERT_FALSE(signal) << shown;
      EXPECT_NE(signal.error().find(row.error_part), std::string::npos) << shown << ": " << signal.error();
    }
  }
}

// A candidate is accepted as an object, where unknown members are skipped, or as an array of
// candidate and fragment in that order. A null or absent fragment reads as nullopt. Unlike a
// signal's repeated "sdp", a repeated "candidate" is refused.
TEST(P2pSignalJson, CandidateInfoFormsAndRefusals) {
  const std::string line = "candidate:842163049 1 udp 1677729535 127.0.0.1 50000 typ host";
  struct Row {
    std::string json;
    std::optional<CandidateInfo> expected;  // nothing: refused
    std::string error_part;
  };
  const Row rows[] = {
      {R"({"candidate":")" + line + R"("})", CandidateInfo{line, std::nullopt}, ""},
      {R"({"candidate":")" + line + R"(","usernameFragment":null})", CandidateInfo{line, std::nullopt}, ""},
      {R"({"sdpMid":"0","candidate":")" + line + R"(","usernameFragment":"abcd","sdpMLineIndex":0} )",
       CandidateInfo{line, "abcd"}, ""},
      {R"([")" + line + R"(","abcd"])", CandidateInfo{line, "abcd"}, ""},
      {R"([")" + line + R"(",null])", CandidateInfo{line, std::nullopt}, ""},
      {R"({"candidate":"x","candidate":"y"})", std::nullopt, "duplicate field `candidate`"},
      {R"({"candidate":")" + line + R"("} {})", std::nullopt, ""},
      {R"({"usernameFragment":"abcd"})", std::nullopt, "missing field `candidate`"},
      {R"({"candidate":5})", std::nullopt, "invalid type"},
      {R"({"candidate":"x","usernameFragment":7})", std::nullopt, "invalid type"},
      {R"(["x","abcd","extra"])", std::nullopt, "invalid length"},
      {"not json", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    const auto info = read_candidate_info(row.json);
    if (row.expected) {
      ASSERT_TRUE(info) << row.json << ": " << info.error();
      EXPECT_EQ(*info, *row.expected) << row.json;
    } else {
      ASSERT_FALSE(info) << row.json;
      EXPECT_NE(info.error().find(row.error_part), std::string::npos) << row.json << ": " << info.error();
      // Every refusal must also say where in the text it happened, including the rows whose error
      // part is empty.
      EXPECT_NE(info.error().find(" at line "), std::string::npos) << info.error();
    }
  }
}

}  // namespace p2p_signal_json_test
