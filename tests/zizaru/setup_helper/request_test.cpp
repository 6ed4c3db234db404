// The request's reading and the reply line's form.
#include "zizaru/setup_helper/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::zizaru::setup_helper {
namespace {

// Fixes the exact text that passes in and out of the helper: parse_helper_request turns one JSON
// object into a HelperRequest or an error string, and reply_line turns a HelperResponse into one
// newline-ended JSON line. Refusals are compared word for word, position included, so a changed
// parser has to keep both. The two directions share no state here.
struct RequestRefusalCase {
  const char* text;
  const char* error;
};

TEST(HelperRequest, InvalidRequestsNameTheFaultAndPlace) {
  // Columns count from 1 and name the last character read when the fault shows. In
  // {"op":"Install"} the value's closing quote is character 15; for the duplicate key it is the
  // closing quote of the second "op", 18. Empty input has read nothing, hence column 0.
  const RequestRefusalCase cases[] = {
      {"{}", "missing field `op` at line 1 column 2"},
      {R"({"op":"Install"})",
       "unknown variant `Install`, expected one of `probe`, `install`, `uninstall`, `upgrade_check`, "
       "`upgrade_apply` at line 1 column 15"},
      {R"({"op":"install","confirm":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"op":"install","confirm":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
      {R"({"op":"probe"} x)", "trailing characters at line 1 column 16"},
      {R"({"op":"probe","op":"probe"})", "duplicate field `op` at line 1 column 18"},
      {R"({"op":"probe","version":5})", "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"(["probe"])", "invalid type: sequence, expected struct HelperRequest at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_helper_request(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(HelperRequest, ReadsEveryMemberAndIgnoresUnknownKeys) {
  const auto parsed = parse_helper_request(
      R"( {"extra":[1,{"a":2}],"op":"upgrade_apply","version":"1.2.3","url":"http://x/y","sha256":"ab",)"
      R"("confirm":true,"openclaw_profile":"work","openclaw_user":"alice"} )"
      "\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->op, HelperOp::kUpgradeApply);
  EXPECT_EQ(parsed->version, "1.2.3");
  EXPECT_EQ(parsed->url, "http://x/y");
  EXPECT_EQ(parsed->sha256, "ab");
  EXPECT_TRUE(parsed->confirm);
  EXPECT_EQ(parsed->openclaw_profile, "work");
  EXPECT_EQ(parsed->openclaw_user, "alice");
}

// null means absent for the optional strings, but not for confirm, where the refusal table above
// rejects it; leaving confirm out is what gives false.
TEST(HelperRequest, NullStringsAreAbsentAndConfirmDefaultsToFalse) {
  const auto parsed = parse_helper_request(R"({"op":"install","version":null,"openclaw_user":null})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->op, HelperOp::kInstall);
  EXPECT_FALSE(parsed->version);
  EXPECT_FALSE(parsed->openclaw_user);
  EXPECT_FALSE(parsed->confirm);
}

TEST(HelperRequest, ReplyKeepsMemberOrderAndLeavesAbsentMembersOut) {
  HelperResponse reply;
  reply.status = "installed";
  reply.upgrade_check_result = agent::UpgradeCheckResult{"1.0.0", "1.1.0", false, true, false, true};
  // Inside detected_versions an empty member is written as null, unlike the reply's own members,
  // which vanish when unset. The assignments here run in a different order from the expected text,
  // so the order must come from reply_line.
  reply.detected_versions = DetectedVersions{"1.0.0", std::nullopt, std::nullopt, "1.1.0"};
  reply.plugin_message = "m";
  reply.plugin_attempted = false;
  reply.code = "c";
  reply.current_version = "1.0.0";
  // The two UTF-8 bytes of the accented letter go out as they are, while the quotes gain a
  // backslash.
  reply.message = "caf\xC3\xA9 \"q\"";
  EXPECT_EQ(reply_line(reply),
            "{\"status\":\"installed\",\"message\":\"caf\xC3\xA9 \\\"q\\\"\",\"current_version\":\"1.0.0\","
            "\"code\":\"c\",\"plugin_attempted\":false,\"plugin_message\":\"m\","
            "\"detected_versions\":{\"mcp_server_binary\":\"1.0.0\",\"path_tavrel_zizaru\":null,"
            "\"running_daemon\":null,\"install_metadata\":\"1.1.0\"},"
            "\"_upgrade_check_result\":{\"current_version\":\"1.0.0\",\"latest_version\":\"1.1.0\","
            "\"up_to_date\":false,\"security_update\":true,\"protocol_incompatible\":false,\"in_rollout\":true}}\n");
  HelperResponse bare;
  bare.status = "failed";
  EXPECT_EQ(reply_line(bare), "{\"status\":\"failed\"}\n");
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
