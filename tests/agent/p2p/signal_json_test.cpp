#include <gtest/gtest.h>

#include <string>

#include "agent/p2p/signal.hpp"

namespace p2p_signal_json_test {

using namespace tavrel::agent;
using namespace tavrel::agent::p2p;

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
    EXPECT_EQ(write_p2p_signal(row.signal), row.json);
    const auto back = parse_p2p_signal(row.json);
    ASSERT_TRUE(back) << row.json;
    EXPECT_EQ(*back, row.signal);
  }
}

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
      EXPECT_NE(info.error().find(" at line "), std::string::npos) << info.error();
    }
  }
}

}  // namespace p2p_signal_json_test
