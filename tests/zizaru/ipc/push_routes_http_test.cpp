// The push hook's three routes through the router on a real Unix socket: the token check, the
// route list, proof-code registration with its marker file, and the WhatsApp window ping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/push/proof_code.hpp"
#include "base/log/capture.hpp"
#include "tests/zizaru/ipc/stream_fixture.hpp"
#include "zizaru/ipc/push_routes.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using test::http_once;

// http_once pastes header lines into the request as they stand, so this one carries its own CRLF.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// A served core whose proof codes come from a store on a clock of the test's own.
class PushRoutesClient {
 public:
  // Members are built in the order they are declared, not the order written here: the clock, then
  // the store on it, then the served core. options() reads codes, so f has to stay declared last.
  // Destruction runs backwards, which stops the server before the store it points to is freed.
  PushRoutesClient() : codes(std::make_shared<agent::ProofCodeStore>(clock_for_codes)), f(options()) {}

  // The router gets a bare pointer, so ownership stays with codes and the store must outlive f.
  RouterOptions options() {
    RouterOptions o;
    o.proof_codes = codes.get();
    return o;
  }
  test::HttpReply get(std::string_view path, std::string_view headers) {
    return http_once(f.socket(), "GET", path, headers);
  }
  // The caller's headers go before the content type and must each end in CRLF. Left empty, they
  // make a well-formed request without a token, which is how the refusal tests use it.
  test::HttpReply post(std::string_view path, std::string_view body, std::string headers = "") {
    return http_once(f.socket(), "POST", path, headers + std::string(kJson), body);
  }
  test::HttpReply post_authorized(std::string_view path, std::string_view body) {
    return post(path, body, test::IpcStreamFixture::bearer());
  }
  // The values are pasted in without JSON escaping, so callers pass text that needs none.
  // scope_member is a raw fragment with its own leading comma, for example ,"scope":"x", and lands
  // just before the closing brace; left empty, the body has no scope member at all.
  std::string register_body(const std::string& code, const std::string& platform, const std::string& chat,
                            const std::string& scope_member = "") {
    return R"({"proof_code":")" + code + R"(","host":"hermes","platform":")" + platform + R"(","chat_id":")" + chat +
           "\"" + scope_member + "}";
  }
  // Binary mode keeps the trailing newline as written, so the marker's exact bytes can be
  // compared. A file that cannot be opened reads as an empty string and then fails the comparison.
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Separate from f.clock, so codes can be aged without moving the time that the ping limiter runs
  // on.
  base::ManualClock clock_for_codes;
  std::shared_ptr<agent::ProofCodeStore> codes;
  test::IpcStreamFixture f;
};

// One server answers every row while the token file changes under it, so the check has to follow
// the file as it is at each request. Whitespace around the token in the file is ignored, but the
// header must match exactly.
TEST(PushRoutesHttp, CheckIpcBearerTableThroughTheRouteList) {
  test::IpcStreamFixture f;
  const std::string token(test::kTestToken);
  struct Case {
    std::string token_file;  // "<dir>": a directory stands at the path; "<none>": no file
    std::string headers;
    int status;
  };
  // The refused headers each differ in one respect: a non-ASCII tail, a lower-case scheme, a
  // second space, a token one character short, and one of full length whose last character
  // differs. The closing rows offer an empty token against a directory, an empty file and a blank
  // file: nothing equals nothing there, and the answer must still be 401.
  const Case cases[] = {
      {token, "Authorization: Bearer " + token + "\r\n", 200},
      {token + "\n", "Authorization: Bearer " + token + "\r\n", 200},
      {"  " + token + " \t\r\n", "Authorization: Bearer " + token + "\r\n", 200},
      {token, "", 401},
      {token, "Authorization: Bearer " + token + "\xc3\xa9\r\n", 401},
      {token, "Authorization: bearer " + token + "\r\n", 401},
      {token, "Authorization: Bearer  " + token + "\r\n", 401},
      {token, "Authorization: Bearer " + token.substr(1) + "\r\n", 401},
      {token, "Authorization: Bearer " + token.substr(0, 63) + "E\r\n", 401},
      {"<none>", "Authorization: Bearer " + token + "\r\n", 401},
      {"<dir>", "Authorization: Bearer \r\n", 401},
      {"", "Authorization: Bearer \r\n", 401},
      {" \n\t", "Authorization: Bearer \r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_file + " | " + c.headers);
    std::filesystem::remove_all(f.data_dir() / "ipc-token");
    if (c.token_file == "<dir>") {
      std::filesystem::create_directory(f.data_dir() / "ipc-token");
    } else if (c.token_file != "<none>") {
      f.write_token(c.token_file);
    }
    const auto reply = http_once(f.socket(), "GET", "/v1/push/routes", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // The error text contains a closing parenthesis followed by a quote, which would end a plain
    // raw string early; hence the j delimiter.
    EXPECT_EQ(reply.body, c.status == 200 ? R"({"routes":[]})"
                                          : R"j({"error":{"code":1001,"message":"push routes bearer auth failed (M1)"}})j");
  }
}

TEST(PushRoutesHttp, EachRouteRefusesAMissingTokenWithItsOwnText) {
  PushRoutesClient t;
  // The body is complete and well formed, so the token is the one thing left to refuse. The code
  // was not issued by the store, yet the answer is about the token, so the proof is not what gets
  // reported first.
  EXPECT_EQ(t.post("/v1/push/auto_register", t.register_body("TR-PUSH-000000", "telegram", "1")).body,
            R"j({"error":{"code":1001,"message":"auto_register bearer auth failed (M1)"}})j");
  EXPECT_EQ(t.post("/v1/push/whatsapp_window_ping", R"({"chat_id":"1","observed_at_ms":1})").body,
            R"j({"error":{"code":1001,"message":"bearer auth failed (M1)"}})j");
  // The body is decoded before the token is looked at.
  const auto missing = t.post("/v1/push/whatsapp_window_ping", R"({"chat_id":"1"})");
  // Sent without a token as well: 422 instead of 401 is what shows the order of the two checks.
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type: missing field"))
      << missing.body;
  // Neither a token nor a content type is sent, and {} lacks the required fields. 415 shows that
  // the content type is checked ahead of both.
  EXPECT_EQ(http_once(t.f.socket(), "POST", "/v1/push/auto_register", "", "{}").status, 415);
}

TEST(PushRoutesHttp, RegistrationMarkerListingAndProofOutcomes) {
  PushRoutesClient t;
  // The codes are drawn from the same store the router checks against, so they are valid until
  // used or expired.
  const std::string code = t.codes->generate();
  const auto first = t.post_authorized("/v1/push/auto_register",
                                     t.register_body(code, "qq", "1234567890", R"(,"scope":"milestones_only")"));
  // The platform goes in as qq and comes back as qqbot, and the mask keeps the last four
  // characters of the chat id: 1234567890 becomes ****7890.
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"status":"registered","host":"hermes","platform":"qqbot","chat_id_masked":"****7890"})");
  EXPECT_EQ(t.read_file(t.f.data_dir() / "push-route-status.txt"), "native_push\n");
  // A used code is invalid; a fresh one for the same chat re-registers it.
  EXPECT_EQ(t.post_authorized("/v1/push/auto_register", t.register_body(code, "qq", "1234567890")).body,
            R"({"status":"invalid_proof"})");
  // Sent as qqbot this time, it still meets the row registered through qq, because both names end
  // up as the same stored platform. No scope is given, which replaces the earlier milestones_only:
  // the listing further down expects "all" for this chat.
  EXPECT_EQ(t.post_authorized("/v1/push/auto_register", t.register_body(t.codes->generate(), "qqbot", "1234567890")).body,
            R"({"status":"already_registered","host":"hermes","platform":"qqbot","chat_id_masked":"****7890"})");
  // Drawn before the clock moves, so the code is 301 seconds old when used. It is known but too
  // old, and gets an answer different from that of a used code.
  const std::string late = t.codes->generate();
  t.clock_for_codes.advance(301s);
  EXPECT_EQ(t.post_authorized("/v1/push/auto_register", t.register_body(late, "telegram", "9")).body,
            R"({"status":"expired_proof"})");
  // A scope with a quote and a backslash is stored as valid JSON and listed back exactly.
  ASSERT_EQ(t.post_authorized("/v1/push/auto_register",
                            t.register_body(t.codes->generate(), "telegram", "77", R"(,"scope":"a\"b\\c")"))
                .status,
            200);
  // Written directly to the table to get scopes the route was not asked to store here: a list,
  // which is returned as a list, and text that is not JSON, which falls back to "all". Their
  // registered_at values of 1 and 0 place them at the end of the listing in that order.
  ASSERT_TRUE(t.f.core->db->execute(
      "INSERT INTO push_routes (host, platform, chat_id, scope_json, registered_at) VALUES "
      "('hermes', 'discord', 'd1', '{\"scope\":[\"c1\",\"c2\"]}', 1), ('hermes', 'discord', 'd2', 'not json', 0)"));
  const auto listed = t.get("/v1/push/routes", test::IpcStreamFixture::bearer());
  EXPECT_EQ(listed.status, 200);
  const std::string expected_tail =
      R"({"host":"hermes","platform":"discord","chat_id":"d1","scope":["c1","c2"],"transport":"auto","hermes_version_at_register":null},)"
      R"({"host":"hermes","platform":"discord","chat_id":"d2","scope":"all","transport":"auto","hermes_version_at_register":null}]})";
  // Compared by its tail because the rows registered through the route come earlier; those are
  // searched for one by one below.
  EXPECT_TRUE(listed.body.ends_with(expected_tail)) << listed.body;
  EXPECT_NE(listed.body.find(R"("chat_id":"77","scope":"a\"b\\c")"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("chat_id":"1234567890","scope":"all")"), std::string::npos) << listed.body;
}

TEST(PushRoutesHttp, MarkerPathTakenByADirectoryIsLoggedAndTheAnswerStands) {
  PushRoutesClient t;
  // A file cannot take the place of this directory, so writing the marker fails while the database
  // write still succeeds.
  std::filesystem::create_directory(t.f.data_dir() / "push-route-status.txt");
  // Must exist before the request, since it collects the events logged during its lifetime.
  base::log::ScopedCapture capture("tavrel_zizaru=warn");
  const auto reply = t.post_authorized("/v1/push/auto_register", t.register_body(t.codes->generate(), "telegram", "5"));
  // A chat id shorter than four characters appears whole after the mask.
  EXPECT_EQ(reply.body, R"({"status":"registered","host":"hermes","platform":"telegram","chat_id_masked":"****5"})");
  const auto warned = capture.events_with_message("auto_register: failed to write status marker (non-fatal)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("path").find("push-route-status.txt"), std::string::npos);
  // The directory itself has no .tmp in its name, so a match here would be a temporary file left
  // behind by the failed write.
  for (const auto& entry : std::filesystem::directory_iterator(t.f.data_dir())) {
    EXPECT_EQ(entry.path().filename().string().find("push-route-status.txt.tmp"), std::string::npos)
        << entry.path();
  }
}

TEST(PushRoutesHttp, WindowPingMembershipLimitsAndTheObservationBound) {
  PushRoutesClient t;
  base::log::ScopedCapture capture("tavrel_zizaru=warn");
  // No route row exists yet, so a valid token alone is not enough. This refusal must not use up
  // the chat's one ping per second either: w1 is accepted further down with the clock unmoved.
  const auto stranger = t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"w1","observed_at_ms":1})");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body,
            R"j({"error":{"code":4003,"message":"chat_id not registered under host='hermes' active push_route (polish §3.6)"}})j");
  const auto warned =
      capture.events_with_message("whatsapp_window_ping rejected: chat_id not in active Hermes push_route");
  ASSERT_EQ(warned.size(), 1u);
  // Client and server share this process, so the peer's user id in the log equals our own.
  EXPECT_EQ(warned[0].field("euid"), std::to_string(::geteuid()));
  ASSERT_TRUE(t.f.core->db->execute(
      "INSERT INTO push_routes (host, platform, chat_id, registered_at) VALUES ('hermes', 'whatsapp', 'w1', 1), "
      "('hermes', 'telegram', 't1', 1)"));
  // The window ends 86,400,000 ms (24 hours) after the observation. At this bound the sum is
  // exactly 9223372036854775807, the largest signed 64-bit value; one more would overflow.
  const std::string max = std::to_string(kMaxObservedAtMs);
  EXPECT_EQ(t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"w1","observed_at_ms":)" + max + "}").body,
            R"({"status":"window_extended","rows_updated":1,"new_expires_at_ms":9223372036854775807})");
  // w1 was accepted at this same clock time, so a 422 instead of the rate-limit answer shows that
  // the bound is applied while decoding, before the limiter.
  const auto over = t.post_authorized("/v1/push/whatsapp_window_ping",
                                    R"({"chat_id":"w1","observed_at_ms":)" + std::to_string(kMaxObservedAtMs + 1) + "}");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.body, "Failed to deserialize the JSON body into the target type: observed_at_ms out of range");
  // A registered non-WhatsApp chat passes with nothing to change; a repeat within the second is refused.
  EXPECT_EQ(t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"t1","observed_at_ms":1700000000000})").body,
            R"({"status":"window_extended","rows_updated":0,"new_expires_at_ms":1700086400000})");
  // The observation time differs from the one before, but the limiter goes by chat id and its own
  // clock.
  EXPECT_EQ(t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"t1","observed_at_ms":1})").body,
            R"j({"error":{"code":4029,"message":"whatsapp_window_ping rate-limited to 1/s per chat_id (M1)"}})j");
  // Exactly one second is enough; the limit does not need more than that to pass.
  t.f.clock.advance(1s);
  EXPECT_EQ(t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"t1","observed_at_ms":1})").status, 200);
}

TEST(PushRoutesHttp, DatabaseFailuresAnswer500) {
  PushRoutesClient t;
  // Dropped while the server runs, so each route meets the failure in its own first query of the
  // table.
  ASSERT_TRUE(t.f.core->db->execute("DROP TABLE push_routes"));
  base::log::ScopedCapture capture("tavrel_zizaru=warn");
  const auto listed = t.get("/v1/push/routes", test::IpcStreamFixture::bearer());
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.body, R"({"error":{"code":500,"message":"db error"}})");
  EXPECT_EQ(capture.events_with_message("push_routes_list: DB query failed").size(), 1u);
  // The code is fresh, so the request gets past the proof check and fails in the database.
  const auto registered = t.post_authorized("/v1/push/auto_register", t.register_body(t.codes->generate(), "telegram", "1"));
  EXPECT_EQ(registered.status, 500);
  // Compared by its start, because the database's own error text follows.
  EXPECT_TRUE(registered.body.starts_with(R"({"error":{"code":5001,"message":"database: )")) << registered.body;
  // A failed membership lookup must come out as 500, not as the 403 of an unregistered chat.
  const auto ping = t.post_authorized("/v1/push/whatsapp_window_ping", R"({"chat_id":"w1","observed_at_ms":1})");
  EXPECT_EQ(ping.status, 500);
  EXPECT_TRUE(ping.body.starts_with(R"({"error":{"code":5001,"message":"database: )")) << ping.body;
}

}  // namespace
}  // namespace tavrel::zizaru
