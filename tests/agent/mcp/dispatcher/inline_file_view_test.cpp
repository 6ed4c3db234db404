/*
 * Checks how a message body holding a file as JSON becomes the view given to a host: the Base64
 * text inline when small, or a hint to fetch the message when it is too large. Each table row
 * pairs a body with the expected JSON, or with nothing when the body is not an inline file.
 * expect_views runs the rows through decode_file_inline and compares the serialized text, so the
 * order in which the two builder functions list members matters.
 */
#include "agent/mcp/dispatcher/inline_file_view.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Expected view of a file that fits inline. The Base64 text is passed through as it is, and
// decoded_bytes is the size after decoding, e.g. 5 for "aGVsbG8=".
ordered_json view(std::string_view filename, std::size_t decoded_bytes, std::string_view bytes_b64) {
  return ordered_json{{"kind", "file"},
                      {"filename", filename},
                      {"content_type", "application/octet-stream"},
                      {"decoded_bytes", decoded_bytes},
                      {"bytes_b64", bytes_b64},
                      {"oversize", false},
                      {"read_hint", nullptr}};
}

// Expected view above the inline limit: bytes_b64 is null, and the hint repeats the size and names
// the message to read instead.
ordered_json oversize_view(std::string_view filename, std::size_t decoded_bytes, std::string_view message_id) {
  return ordered_json{{"kind", "file"},
                      {"filename", filename},
                      {"content_type", "application/octet-stream"},
                      {"decoded_bytes", decoded_bytes},
                      {"bytes_b64", nullptr},
                      {"oversize", true},
                      {"read_hint", "Attachment " + std::to_string(decoded_bytes) +
                                        " bytes exceeds 262144 inline cap; call tavrel_message_read(message_id=" +
                                        std::string(message_id) + ", include_raw:true) to fetch."}};
}

struct ViewCase {
  std::string body;
  std::optional<ordered_json> expected;  // none: not an inline file
};

// The presence check must be an ASSERT: once it holds, a present result implies a present
// expectation, so both can be dereferenced. The trace cuts long bodies to 200 characters because
// some rows run to megabytes.
void expect_views(const std::vector<ViewCase>& cases, std::string_view message_id) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size() > 200 ? c.body.substr(0, 200) + "..." : c.body);
    const auto got = decode_file_inline(c.body, message_id);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->dump() : "absent");
    // dump() compares member order as well as values.
    if (got) {
      EXPECT_EQ(got->dump(), c.expected->dump());
    }
  }
}

// A name that is missing or not a string becomes "file"; otherwise only the last path component is
// kept, without control characters. Strict Base64 also refuses unused bits that are set:
// "aGVsbG9=" fails because '9' is 61, binary 111101, and the last two bits belong to no byte,
// whereas '8' is 60 and leaves them zero.
TEST(InlineFileView, SmallBodies) {
  expect_views(
      {
          {R"({"f":"notes.txt","s":5,"d":"aGVsbG8="})", view("notes.txt", 5, "aGVsbG8=")},
          {R"({"d":""})", view("file", 0, "")},
          {R"({"f":5,"d":"aGVsbG8="})", view("file", 5, "aGVsbG8=")},
          {R"({"f":null,"d":"aGVsbG8="})", view("file", 5, "aGVsbG8=")},
          {R"({"f":"../../home/ann/evil\u0001.sh","d":""})", view("evil.sh", 0, "")},
          // "s" is not believed
          {R"({"f":"a","s":999999,"d":"aGVsbG8="})", view("a", 5, "aGVsbG8=")},
          // "d" is the JSON string's value, escapes decoded
          {R"({"f":"a","d":"aGVs\u0062G8="})", view("a", 5, "aGVsbG8=")},
          // only top-level members count; the last of a repeated name wins
          {R"({"x":{"d":"!!","f":"inner"},"d":"aGVsbG8="})", view("file", 5, "aGVsbG8=")},
          {R"({"d":7,"d":"aGVsbG8="})", view("file", 5, "aGVsbG8=")},
          {R"({"d":"aGVsbG8=","d":[1]})", std::nullopt},
          // not strict Base64
          {R"({"f":"a","d":"aGVsbG8"})", std::nullopt},
          {R"({"f":"a","d":"aGVs bG8="})", std::nullopt},
          {R"({"f":"a","d":"aGVsbG9="})", std::nullopt},
          // no text in "d", or no inline file at all
          {R"({"f":"a","d":5})", std::nullopt},
          {R"({"f":"a"})", std::nullopt},
          {R"([{"d":""}])", std::nullopt},
          {R"("d")", std::nullopt},
          {"null", std::nullopt},
          {"plain text", std::nullopt},
          {"", std::nullopt},
          {R"({"d":""} x)", std::nullopt},
      },
      "m-1");
}

// Covers both sides of the limit: 262,143 bytes still come back inline, 262,144 already give the
// oversize view. Longer texts are sized by rounding the length up to whole groups: 349,529
// characters make 87,383 groups, reported as 262,149 bytes.
TEST(InlineFileView, SizeFromTheTextAtTheCap) {
  const std::string full_groups(349'524, 'A');  // 87,381 groups: 262,143 bytes
  // Building the body with dump() keeps the JSON valid whatever the data, so a refused row is
  // refused for its Base64 alone.
  const auto body = [](const std::string& d) { return ordered_json{{"f", "big.bin"}, {"d", d}}.dump(); };
  expect_views(
      {
          {body(full_groups), view("big.bin", 262'143, full_groups)},
          // 87,382 groups are still decoded: the exact size is reported
          {body(full_groups + "AA=="), oversize_view("big.bin", 262'144, "0190a1b2-msg")},
          {body(full_groups + "AAA="), oversize_view("big.bin", 262'145, "0190a1b2-msg")},
          {body(full_groups + "AAAA"), oversize_view("big.bin", 262'146, "0190a1b2-msg")},
          {body(full_groups + "AAA!"), std::nullopt},
          // beyond that only the length is read: three bytes a group, valid or not
          {body(full_groups + "AAAAAA=="), oversize_view("big.bin", 262'149, "0190a1b2-msg")},
          {body(full_groups + "AAAA!"), oversize_view("big.bin", 262'149, "0190a1b2-msg")},
          {body(std::string(8 * 1024 * 1024, '!')), oversize_view("big.bin", 6 * 1024 * 1024, "0190a1b2-msg")},
      },
      "0190a1b2-msg");
}

}  // namespace
}  // namespace tavrel::agent::mcp
