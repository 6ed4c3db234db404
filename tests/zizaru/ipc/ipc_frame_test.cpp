// The IPC API's frame on a real Unix socket: body reading, route matching, the reply envelope and
// the HTTP details a client meets, with a tool front that records what reaches it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/ipc/ipc_test_support.hpp"
#include "tests/zizaru/ipc/test_core.hpp"
#include "zizaru/ipc/body_reader.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace tavrel::zizaru {
namespace {

using nlohmann::ordered_json;
using test_ipc::Answer;
using test_ipc::round_trip;
using test_ipc::RawClient;

// The router with a recording front, served on `ipc.sock` of the core's directory.
class FrameFixture : public ::testing::Test {
 protected:
  // With the recording front, or the daemon's own.
  void start(bool recording = true) {
    // A null front makes the router use the daemon's own.
    ToolFront tool_front = recording ? front.front() : nullptr;
    // The router is replaced before emplace destroys an old listener. A test that calls start()
    // again must therefore reset the listener first, or the old one would still be serving from
    // the router being assigned.
    router = build_router(core.core, RouterOptions{.data_dir = core.dir(), .tool_front = std::move(tool_front)});
    listener.emplace([this](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, core.dir()); });
    // The listener runs beside the test, so a client that connected at once could find no socket
    // yet.
    test_ipc::wait_for_path(sock);
  }
  void SetUp() override { start(); }

  // Builds the request by hand so that a test can send what a client library would refuse, such as
  // a control byte in the content type. Without a content type the header is left out altogether,
  // not sent empty. Connection: close lets the client read the answer up to the end of the
  // connection.
  static std::string post(std::string_view path, std::optional<std::string_view> content_type, std::string_view body) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nConnection: close\r\n";
    if (content_type) request += "Content-Type: " + std::string(*content_type) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return request;
  }
  // Serves for any method without a body; the tests also send HEAD and PUT with it.
  static std::string get(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  }

  // Members are built from the top down, and sock takes its path from core, so core has to stay
  // above it.
  test::TestCore core;
  const std::filesystem::path sock = core.dir() / "ipc.sock";
  test_ipc::RecordingFront front;
  Router router;
  std::optional<test_ipc::Listener> listener;  // last: stopped before anything it uses goes
};

using IpcFrame = FrameFixture;

// Depth 3 gives [[[]]], so the deepest bracket that opens stands at the column equal to the depth.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Refusals made while reading the body are plain text, not the JSON error envelope that failed
// tools get. Each row checks both the answer and whether the front was called.
TEST_F(IpcFrame, BodyIsReadByTheRulesAndARefusedOneNeverReachesTheFront) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    // The prefix and suffix leave the parser's own reason in the middle unchecked. A 415 has no
    // such part, so its rows give the full text for both.
    std::string body_prefix;  // of the plain-text refusal
    std::string body_suffix;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"no content type", std::nullopt, "{}", 415, wrong_type, wrong_type},
      {"text/plain", "text/plain", "{}", 415, wrong_type, wrong_type},
      {"non-ASCII byte", "application/json; x=\xC3\xA9", "{}", 415, wrong_type, wrong_type},
      {"json without slash", "json", "{}", 415, wrong_type, wrong_type},
      {"subtype jsonx", "application/jsonx", "{}", 415, wrong_type, wrong_type},
      {"type not application", "text/json", "{}", 415, wrong_type, wrong_type},
      {"upper case", "Application/JSON", "{}", 200, "", ""},
      {"suffix", "application/vnd.x+json", "{}", 200, "", ""},
      {"charset", "application/json; charset=utf-8", "{}", 200, "", ""},
      {"quoted parameter", "application/json;charset=\"utf-8\"", "{}", 200, "", ""},
      {"empty body", json, "", 400, parse, " at line 1 column 0"},
      {"trailing text", json, "{}x", 400, parse, " at line 1 column 3"},
      {"trailing white space", json, "{}\r\n\t \n", 200, "", ""},
      {"byte-order mark", json, "\xEF\xBB\xBF{}", 400, parse, " at line 1 column 1"},
      {"second line", json, "{\n\"a\" 1}", 400, parse, " at line 2 column 5"},
      {"127 deep", json, nested_arrays(127), 200, "", ""},
      {"128 deep", json, nested_arrays(128), 400, parse, " at line 1 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The front keeps its calls from one request to the next; without clearing, the counts below
    // would include earlier rows.
    front.clear();
    const Answer a = round_trip(sock, post("/api/v1/tool/tavrel_status", c.content_type, c.body));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, R"({"data":{"ran":"tavrel_status"}})");
      EXPECT_EQ(front.calls().size(), 1u);
      continue;
    }
    EXPECT_NE(a.head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos) << a.head;
    EXPECT_TRUE(a.body.starts_with(c.body_prefix)) << a.body;
    EXPECT_TRUE(a.body.ends_with(c.body_suffix)) << a.body;
    EXPECT_TRUE(front.calls().empty());
  }
  // A control byte is refused by the head's reader itself.
  front.clear();
  const Answer control = round_trip(sock, post("/api/v1/tool/tavrel_status", "application/json\x01", "{}"));
  // 400 and not 415: the request fails before its content type is judged.
  EXPECT_EQ(control.status, 400);
  EXPECT_TRUE(front.calls().empty());
}

TEST_F(IpcFrame, BodyLimitHoldsForDeclaredAndChunkedBodies) {
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  // A JSON string of exactly the limit passes.
  const std::string at_limit = "\"" + std::string(kMaxJsonBody - 2, 'a') + "\"";
  Answer a = round_trip(sock, post("/api/v1/tool/tavrel_status", "application/json", at_limit));
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(front.calls().size(), 1u);
  EXPECT_EQ(front.calls()[0].arguments.get<std::string>().size(), kMaxJsonBody - 2);
  front.clear();

  // Declared one byte over: refused before the body is sent.
  {
    // The head announces 2097153 bytes, one more than 2 MiB, and no body follows. A listener that
    // waited for the body before judging its length would leave this client without an answer.
    RawClient client(sock, "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2097153\r\n\r\n");
    ASSERT_TRUE(client.read_until(""));
    a = test_ipc::parse_answer(client.received);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, too_large);
  }
  // Chunked, one byte over in total.
  std::string chunked = "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  // Two chunks of half the limit fill it exactly, and the single blank sent after them is the byte
  // too many. With no declared length, the excess can be noticed only while reading. The body is
  // all blanks and so no JSON either, but the answer is 413 and not a parse error.
  const std::string half(kMaxJsonBody / 2, ' ');
  for (const std::string* part : {&half, &half}) chunked += fmt::format("{:x}\r\n{}\r\n", part->size(), *part);
  chunked += "1\r\n \r\n0\r\n\r\n";
  a = round_trip(sock, chunked);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, too_large);
  EXPECT_TRUE(front.calls().empty());
}

// The marker is removed only as a member of the outermost object. Inside a nested object, or as a
// string in an array, it is ordinary data and stays. Bodies that are not objects reach the front
// as they are.
TEST_F(IpcFrame, ToolBodyKeepsTheLastOfARepeatedMemberAndTheMarkerNeverPasses) {
  struct Case {
    std::string body;
    std::string reaches_front;
  };
  // A repeated member takes the last value but keeps the place of the first: a is 1, then 3, and
  // arrives as 3 ahead of b.
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"x":1,"__tavrel_confirmed_via_pending_id":"p","y":{"__tavrel_confirmed_via_pending_id":true},"z":2})",
       R"({"x":1,"y":{"__tavrel_confirmed_via_pending_id":true},"z":2})"},
      {R"({"__tavrel_confirmed_via_pending_id":true})", "{}"},
      {R"(["__tavrel_confirmed_via_pending_id"])", R"(["__tavrel_confirmed_via_pending_id"])"},
      {"null", "null"},
      {R"("text")", R"("text")"},
      {"12.5", "12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    front.clear();
    const Answer a = round_trip(sock, post("/api/v1/tool/tavrel_contact_delete", "application/json", c.body));
    EXPECT_EQ(a.status, 200);
    ASSERT_EQ(front.calls().size(), 1u);
    // ordered_json keeps the order of members, so the dumped text checks their order as well as
    // their values.
    EXPECT_EQ(front.calls()[0].arguments.dump(), c.reaches_front);
    EXPECT_EQ(front.calls()[0].session_type, "ipc_http");
  }
}

// The path is split at its slashes before anything is decoded, and the query takes no part in the
// match. A known path with the wrong method gives 405, an unknown one 404, and a trailing slash
// makes a path a different one.
TEST_F(IpcFrame, MatchingUsesTheRawPathAndOneDecodedNameSegment) {
  struct Case {
    std::string request;
    int status;
    std::optional<std::string> tool_seen;  // none: the front is not reached
  };
  const auto json_post = [](std::string_view path) { return post(path, "application/json", "{}"); };
  // Escapes in the name are decoded with either case of hex digit, so %0d%0A becomes a line break
  // inside the name. Incomplete or invalid escapes stay as written: 100%zz%4 is unchanged. In the
  // inbox row the route fixes the tool, and the query neither picks another one nor turns into
  // arguments.
  const Case cases[] = {
      {get("GET", "/api/v1/tool/tavrel_status"), 405, std::nullopt},
      {get("HEAD", "/api/v1/tool/tavrel_status"), 405, std::nullopt},
      {json_post("/api/v1/tool/a/b"), 404, std::nullopt},
      // No name at all still reaches the entry, which answers it as an unknown tool.
      {json_post("/api/v1/tool/"), 200, ""},
      {get("GET", "/api/v1/tool/"), 405, std::nullopt},
      {json_post("/api/v1/tool"), 404, std::nullopt},
      {get("GET", "/api/v1/system/status/"), 404, std::nullopt},
      {get("GET", "/"), 404, std::nullopt},
      {get("GET", "/api"), 404, std::nullopt},
      {json_post("/api/v1/system/status"), 405, std::nullopt},
      {get("PUT", "/api/v1/route"), 405, std::nullopt},
      {json_post("/api/v1/tool/tavrel%5Fstatus"), 200, "tavrel_status"},
      {json_post("/api/v1/tool/tavrel_status?x=%41"), 200, "tavrel_status"},
      {json_post("/api/v1/tool/x%20y%0d%0AX%3A%201"), 200, "x y\r\nX: 1"},
      {json_post("/api/v1/tool/100%zz%4"), 200, "100%zz%4"},
      {json_post("/api/v1/tool/%C3%A9t%C3%A9"), 200, "\xC3\xA9t\xC3\xA9"},
      {get("GET", "/api/v1/message/inbox?tool=tavrel_help"), 200, "tavrel_message_inbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    front.clear();
    const Answer a = round_trip(sock, c.request);
    EXPECT_EQ(a.status, c.status);
    const auto calls = front.calls();
    if (!c.tool_seen) {
      // Answers for an unmatched path or method have an empty body, without an error envelope.
      EXPECT_EQ(a.body, "");
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, *c.tool_seen);
      // A GET route has no body to read and calls its tool with an empty object, the same as a
      // POST of {}.
      EXPECT_EQ(calls[0].arguments, ordered_json::object());
    }
  }
  // A name that is no UTF-8 once decoded is refused before the body is read.
  front.clear();
  const Answer invalid = round_trip(sock, json_post("/api/v1/tool/%FF"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(invalid.body.starts_with("Invalid URL: ")) << invalid.body;
  EXPECT_TRUE(front.calls().empty());
}

TEST_F(IpcFrame, HeadRunsTheGetRouteAndSendsItsHeadAlone) {
  // The GET comes first to learn the length that the HEAD answer has to declare.
  const Answer got = round_trip(sock, get("GET", "/api/v1/system/status"));
  ASSERT_EQ(got.status, 200);
  // Drops the call made by the GET, so that the one counted below is the HEAD's own.
  front.clear();
  // Reads the raw bytes, since the point is what follows the head: a declared length and then
  // nothing.
  RawClient head(sock, get("HEAD", "/api/v1/system/status"));
  ASSERT_TRUE(head.read_until(""));
  EXPECT_TRUE(head.received.starts_with("HTTP/1.1 200 OK\r\n")) << head.received;
  EXPECT_NE(head.received.find("Content-Length: " + std::to_string(got.body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(head.received.ends_with("\r\n\r\n")) << "no body after the head: " << head.received;
  ASSERT_EQ(front.calls().size(), 1u);
  EXPECT_EQ(front.calls()[0].name, "tavrel_status");
}

// Every kind of error, through the front: its status, its code and its display text.
TEST_F(IpcFrame, EveryErrorKindHasItsStatusCodeAndMessage) {
  using K = agent::AgentErrorKind;
  // status is the HTTP status and code the number inside the envelope. Several kinds share a code
  // under different statuses, such as 1001 with 400, 401 and 500, so both are checked.
  struct Row {
    K kind;
    unsigned status;
    std::uint64_t code;
  };
  const Row rows[] = {
      {K::kCrypto, 401, 1001},
      {K::kKeyStore, 500, 1001},
      {K::kIdentity, 400, 1004},
      {K::kSignatureVerification, 401, 1001},
      {K::kDecryptionFailed, 400, 1001},
      {K::kRatchet, 500, 1001},
      {K::kPskEstablishment, 500, 1001},
      {K::kDatabase, 500, 5001},
      {K::kContact, 400, 2001},
      {K::kMessaging, 400, 2001},
      {K::kNotFound, 404, 2002},
      {K::kBlocked, 403, 4001},
      {K::kInviteLink, 400, 3001},
      {K::kInviteDeleteLocalFailed, 503, 3003},
      {K::kPairingCode, 400, 3002},
      {K::kRateLimited, 429, 4003},
      {K::kExpired, 410, 3001},
      {K::kSecurityBlocked, 403, 4002},
      {K::kPiDetected, 403, 4002},
      {K::kUpgrade, 500, 5002},
      {K::kTurn, 500, 5003},
      {K::kQuarantine, 400, 4004},
      {K::kMemory, 500, 5007},
      {K::kTask, 500, 5006},
      {K::kGroup, 400, 5008},
      {K::kVoice, 500, 5009},
      {K::kBackup, 500, 5004},
      {K::kP2P, 500, 5005},
      {K::kDevice, 400, 5010},
      {K::kDaemonProxy, 502, 5020},
      {K::kOutboundBackpressure, 429, 4100},
      {K::kRecipientOffline, 503, 4101},
      {K::kRecipientBackpressure, 429, 4102},
      {K::kDestinationEdgeNotConnected, 503, 4103},
      {K::kDestinationBackpressure, 429, 4104},
      {K::kDeliveryTimeout, 504, 4105},
      {K::kGlobalUnavailable, 503, 4106},
      {K::kRouteCacheMissDegraded, 503, 4107},
      {K::kIo, 500, 5001},
  };
  // A new error kind stops the build until it gets a row. Only the number of rows is compared, so
  // each row has to name a different kind.
  static_assert(std::size(rows) == agent::kAgentErrorKindCount);
  listener.reset();  // the answers are set while nothing serves
  for (const Row& row : rows) {
    const std::string name = std::string(agent::agent_error_kind_name(row.kind));
    // The kind's name doubles as the tool name under which the front finds its answer. The detail
    // contains quotes, so the message has to be escaped properly to match. An I/O error is built
    // from a std::error_code instead.
    front.answers.emplace(name, base::unexpected(row.kind == K::kIo
                                                     ? agent::AgentError::io(std::make_error_code(std::errc::io_error))
                                                     : agent::AgentError(row.kind, "detail \"" + name + "\"")));
  }
  // A result that calls itself an error is still a result: it comes back with 200 under data, and
  // its error_code has no effect on the status.
  front.answers.emplace("failure_as_data", ordered_json{{"status", "error"}, {"error_code", 7}, {"hint", "h"}});
  // The literal is split because \xFFb would be read as a single hex escape.
  front.answers.emplace("bad_utf8", ordered_json{{"text", "a\xFF" "b"}});
  start();

  const auto call = [&](const std::string& name) {
    return round_trip(sock, "POST /api/v1/tool/" + name +
                              " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}");
  };
  for (const Row& row : rows) {
    const std::string name = std::string(agent::agent_error_kind_name(row.kind));
    SCOPED_TRACE(name);
    const Answer a = call(name);
    EXPECT_EQ(a.status, static_cast<int>(row.status));
    const std::string display = front.answers.at(name).error().display();
    // The bodies are compared as text, so code has to come before message here too.
    EXPECT_EQ(a.body, ordered_json({{"error", {{"code", row.code}, {"message", display}}}}).dump());
    EXPECT_NE(a.head.find("\r\nContent-Type: application/json"), std::string::npos);
  }
  const Answer failure = call("failure_as_data");
  EXPECT_EQ(failure.status, 200);
  EXPECT_EQ(failure.body, R"({"data":{"status":"error","error_code":7,"hint":"h"}})");

  // Invalid UTF-8 in a result is replaced, and the connection carries the next request.
  RawClient kept(sock, "POST /api/v1/tool/bad_utf8 HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2\r\n\r\n{}");
  // The request does not ask for the connection to be closed, so reading stops at the end of the
  // envelope instead of waiting for the connection to end.
  ASSERT_TRUE(kept.read_until("}}"));
  // EF BF BD is U+FFFD, the replacement character, in UTF-8; it takes the place of the single
  // invalid byte.
  EXPECT_TRUE(kept.received.ends_with("{\"data\":{\"text\":\"a\xEF\xBF\xBD" "b\"}}")) << kept.received;
  kept.received.clear();
  // An answer whose declared length did not fit its replaced text would upset the reading of this
  // next one.
  kept.send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(kept.read_until("\r\n\r\nok"));
}

TEST_F(IpcFrame, ProtocolDetailsAClientMeets) {
  // No Host header; HTTP/1.0 is answered in its own version and closed.
  Answer a = round_trip(sock, "GET /api/v1/help HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  {
    // Nothing here asks for the connection to be closed; under HTTP/1.0 that is the default.
    RawClient old(sock, "GET /api/v1/help HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old.read_until(""));
    EXPECT_TRUE(old.received.starts_with("HTTP/1.0 200 OK\r\n")) << old.received;
  }
  // Three requests on one kept-alive connection, a GET with a body and a query among them (it runs
  // with {}); then Connection: close ends it after its answer.
  front.clear();
  // Connects without sending anything, so that the requests can go out one at a time.
  RawClient client(sock, "");
  const std::string keep_post =
      "POST /api/v1/route HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n[1]";
  const std::string get_with_body =
      "GET /api/v1/contact/list?x=1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}";
  // The 8 bytes of this body must be taken off the connection although the route ignores them.
  // Left there, they would be read as the start of the next request.
  client.send(get_with_body);
  ASSERT_TRUE(client.read_until("}}"));
  client.send(keep_post);
  // The received text keeps growing, and the first answer already ended in two braces. Waiting for
  // the tool's name as well makes sure that the second answer has arrived.
  ASSERT_TRUE(client.read_until("tavrel_route\"}}"));
  client.send("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.read_until(""));
  EXPECT_TRUE(client.received.ends_with("\r\n\r\nok")) << client.received;
  const auto calls = front.calls();
  // The health request is answered without the front, so three requests leave two calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "tavrel_contact_list");
  EXPECT_EQ(calls[0].arguments, ordered_json::object());
  EXPECT_EQ(calls[1].arguments.dump(), "[1]");
}

TEST_F(IpcFrame, PipelinedRequestsGetWholeAnswersInOrderEvenBeyondTheSocketBuffer) {
  // An answer far larger than the socket's buffer makes the listener wait for room mid-answer;
  // requests sent together wait in its buffer behind it and are answered in turn.
  const std::string large(1 << 20, 'x');
  listener.reset();  // the answers are set while nothing serves
  front.answers.emplace("tavrel_help", ordered_json(large));
  start();
  // All three requests go out in one piece, and the last one closes the connection so that the
  // client can read to its end.
  RawClient client(sock, "GET /api/v1/help HTTP/1.1\r\n\r\n"
                         "GET /api/v1/system/status HTTP/1.1\r\n\r\n"
                         "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(client.read_until("")) << client.received.size();
  const std::string expected_bodies[] = {"{\"data\":\"" + large + "\"}", R"({"data":{"ran":"tavrel_status"}})", "ok"};
  // A view into the received bytes, moved forward answer by answer; client.received must not
  // change while it is in use.
  std::string_view rest = client.received;
  for (const std::string& expected : expected_bodies) {
    const Answer a = test_ipc::parse_answer(std::string(rest));
    EXPECT_EQ(a.status, 200);
    // The size decides where the next answer starts, so a wrong one ends the test here.
    ASSERT_EQ(a.body.size(), expected.size()) << a.head;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(a.body == expected) << a.head;
    // The 4 is the blank line, \r\n\r\n, which belongs to neither the head nor the body.
    rest.remove_prefix(a.head.size() + 4 + a.body.size());
  }
  // Bytes left over would mean an answer longer than it declared, or one too many.
  EXPECT_TRUE(rest.empty()) << rest.size();
  const auto calls = front.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "tavrel_help");
  EXPECT_EQ(calls[1].name, "tavrel_status");
}

TEST_F(IpcFrame, ExpectContinueGetsTheInterimAnswerOnlyOnceTheTypePasses) {
  // The type passes: 100, then the body, then the answer.
  RawClient client(sock, "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n"
                         "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  // Equality shows that the interim answer came alone, with nothing of the final one before the
  // body was sent.
  EXPECT_EQ(client.received, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("{}");
  ASSERT_TRUE(client.read_until("}}"));
  EXPECT_EQ(front.calls().size(), 1u);

  // The type fails: the refusal without a 100, and the connection ends (its body was never read).
  front.clear();
  RawClient refused(sock, "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: text/plain\r\n"
                          "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(refused.read_until(""));
  EXPECT_TRUE(refused.received.starts_with("HTTP/1.1 415 Unsupported Media Type\r\n")) << refused.received;
  EXPECT_EQ(refused.received.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(front.calls().empty());
}

// The daemon's own tool front: a HEAD runs its GET route's tool and leaves its audit row, and the
// confirmation marker cannot be forged through the API, so a deletion asks first and the contact
// stays. Needs the real tool-call entry; the stand-in runs no tool and writes no row.
TEST_F(IpcFrame, DaemonFrontAuditsAHeadAndAsksBeforeADeletion) {
  // Narrowed to the session type that calls through this API carry, so rows from other kinds of
  // session are not counted.
  const std::string audit =
      "SELECT COUNT(*) FROM tool_audit_log WHERE tool_name = 'tavrel_status' AND session_type = 'ipc_http'";
  {
    // Calls the entry directly to see whether it writes audit rows. With the real entry this
    // leaves a row of its own, so the check further down compares with a count taken afterwards
    // and not with zero.
    base::Runtime runtime(1);
    (void)test::block_on(
        runtime, agent::mcp::handle_tools_call(core.core, "tavrel_status", ordered_json::object(), "ipc_http"));
    if (test::query_count(*core.core, audit) == 0) {
      GTEST_SKIP() << "the tool-call entry of this build is the stand-in, which writes no audit row";
    }
  }
  // The recording front has been serving since SetUp; it must stop before the router is built
  // again with the daemon's own front.
  listener.reset();
  start(false);
  const auto before = test::query_count(*core.core, audit);
  // A HEAD answer has no body to show that the tool ran, so the audit row has to serve as the
  // evidence.
  EXPECT_EQ(round_trip(sock, get("HEAD", "/api/v1/system/status")).status, 200);
  // The row is committed once the answer is out.
  EXPECT_TRUE(test_ipc::eventually([&] { return test::query_count(*core.core, audit) == before + 1; }))
      << test::query_count(*core.core, audit);

  // Inserted straight into the table, so the deletion below has a real contact that it could
  // remove.
  ASSERT_TRUE(core.core->db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, created_at) "
                                     "VALUES ('c1', CAST('c1' AS BLOB), 'mbx-c1', 'Ann', 0)",
                                     {}));
  // The marker is sent as if the deletion had been confirmed already. It is dropped from the body,
  // so the tool sees an unconfirmed request and answers 200 with a pending confirmation.
  const Answer a = round_trip(sock, post("/api/v1/contact/delete", "application/json",
                                         R"({"contact_id":"c1","__tavrel_confirmed_via_pending_id":true})"));
  EXPECT_EQ(a.status, 200) << a.body;
  // With exceptions off, text that is no JSON gives a discarded value, for which contains() is
  // false, so the check below fails with the body printed instead of throwing.
  const auto body = ordered_json::parse(a.body, nullptr, false);
  EXPECT_TRUE(body.contains("data") && body["data"].contains("pending_confirmation_id")) << a.body;
  // The answer alone would not prove that nothing was deleted, so the row itself is counted.
  EXPECT_EQ(test::query_count(*core.core, "SELECT COUNT(*) FROM contacts WHERE contact_id = 'c1'"), 1);
}

}  // namespace
}  // namespace tavrel::zizaru
