// The pure parts of the one-shot commands: the statement filter of `debug query`, the status line
// of the health probe and the exit status of a relay-auth repair reply.
#include <gtest/gtest.h>

#include "zizaru/cli/health_probe.hpp"
#include "base/utf8.hpp"
#include "zizaru/cli/one_shot.hpp"
#include "zizaru/cli/text.hpp"

namespace tavrel::zizaru {
namespace {

TEST(DebugQuery, ReadOnlyTextTest) {
  const std::pair<const char*, bool> cases[] = {
      {"  SeLeCt 1", true},
      {"select", true},  // passes the text test, fails at prepare
      {"selec", false},
      {"PRAGMA journal_mode", true},
      {"PRAGMA journal_mode=DELETE", false},
      {"pragma wal_checkpoint(TRUNCATE)", false},
      {"PRAGMA WAL_CHEC\xE2\x84\xAAPOINT", false},  // Kelvin sign lower-cases to k
      {"UPDATE metadata SET value = 1", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"\xE3\x80\x80select 1\xC2\xA0", true},  // Unicode white space trimmed at both ends
      {"", false},
      {"delete from metadata; select 1", false},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(is_read_only_sql(sql), expected) << sql;
}

TEST(HealthProbe, StatusLineTable) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"HTTP/1.1 200 OK\r\nx: y\r\n\r\n", 200},
      {"HTTP/1.0 503 Service Unavailable\r\n", 503},
      {"HTTP/1.1  +204\n", 204},
      {"HTTP/1.1 70000 Big\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt},
      {"", std::nullopt},
      {"garbage 2x0\r\n", std::nullopt},
  };
  for (const auto& [head, expected] : cases) EXPECT_EQ(parse_status_line(head), expected) << head;
}

TEST(RepairRelayAuth, ExitStatusTable) {
  const std::pair<const char*, int> cases[] = {
      {R"({"data":{"status":"repair_initiated"}})", 0},
      {R"({"data":{"status":"not_auth_failed"}})", 2},
      {R"({"data":{"status":"noop","reason":"not_auth_failed"}})", 2},
      {R"({"data":{"status":"noop"}})", 3},
      {R"({"data":{"status":"noop","reason":"other"}})", 3},
      {R"({"data":{"status":"noop","reason":2}})", 3},
      {R"({"data":{"status":"repair_initiated","reason":"not_auth_failed"}})", 0},
      {R"({"error":{"code":1001,"message":"x"}})", 3},
      {R"({"status":"repair_initiated"})", 3},
      {R"({"data":{"status":1}})", 3},
      {R"([1,2])", 3},
      {R"("repair_initiated")", 3},
  };
  for (const auto& [body, status] : cases) EXPECT_EQ(repair_exit_status(body), status) << body;
}

TEST(Text, LossyUtf8AndCodePointCut) {
  EXPECT_EQ(base::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(first_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
}

}  // namespace
}  // namespace tavrel::zizaru
