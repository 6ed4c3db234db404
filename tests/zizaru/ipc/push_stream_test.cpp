// /v1/push/subscribe on a real Unix socket: the token, a single follower (also under a race and
// right after the last one left), no follower made of a HEAD, the hook version from the User-Agent,
// and the push events.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/push/push_bus.hpp"
#include "base/log/capture.hpp"
#include "tests/zizaru/ipc/stream_fixture.hpp"
#include "zizaru/ipc/push_stream.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// The text ends in }}, which the tests use as the end of an error body when reading from a
// connection that stays open.
constexpr std::string_view kBusy =
    R"({"error":{"code":4009,"message":"push SSE already has an active subscriber (M2 single-subscriber-per-host). )"
    R"(Disconnect it first via launchctl unload / systemctl --user stop tavrel-push-ipc."}})";

// The status code of the answer to a subscribe, with its head read; 0 when none came.
int subscribe(RawClient& client, std::string_view headers) {
  // No Connection: close is sent, so an accepted stream stays open and the client holds its place
  // until it is closed or destroyed.
  client.get("/v1/push/subscribe", headers);
  if (!client.read_until("\r\n\r\n")) return 0;
  const std::string head = client.take_through("\r\n\r\n");
  // The status code takes up characters 9 to 11 of the status line, after "HTTP/1.1 ". The head
  // has been consumed by now, so a later take_through starts at the body.
  return std::stoi(head.substr(9, 3));
}

void add_route(test::IpcStreamFixture& f, const std::string& host, const std::string& chat,
               std::optional<std::string> version = std::nullopt) {
  // A route without a version is stored with NULL, the state in which a first subscribe has
  // something to fill in.
  const auto done = f.core->db->execute(
      "INSERT INTO push_routes (host, platform, chat_id, registered_at, hermes_version_at_register) "
      "VALUES (?1, 'telegram', ?2, 1, ?3)",
      {host, chat, version ? agent::SqlValue(*version) : agent::SqlValue()});
  ASSERT_TRUE(done) << done.error().display();
}

std::optional<std::string> stored_version(test::IpcStreamFixture& f, const std::string& chat) {
  auto v = f.core->db->with_connection([&](agent::Connection& c) {
    return c.query_value<std::string>("SELECT hermes_version_at_register FROM push_routes WHERE chat_id = '" + chat +
                                      "'");
  });
  // The outer check is for a failed query and the inner one for an empty value; both come out as
  // nullopt, so a caller expecting nullopt cannot tell them apart.
  return v && *v ? std::optional<std::string>(**v) : std::nullopt;
}

TEST(PushStream, TokenThenOneFollowerAndANewOneRightAfterItLeaves) {
  test::IpcStreamFixture f;
  {
    RawClient anonymous(f.socket());
    // Refused before it can take the place, so the first real follower below is still accepted.
    EXPECT_EQ(subscribe(anonymous, ""), 401);
    ASSERT_TRUE(anonymous.read_until("}}"));
    EXPECT_EQ(anonymous.take_through("}}"), R"j({"error":{"code":1001,"message":"push SSE bearer auth failed (M1)"}})j");
  }
  // Held by pointer so that the connection can be closed in the middle of the test.
  auto first = std::make_unique<RawClient>(f.socket());
  ASSERT_EQ(subscribe(*first, f.bearer()), 200);
  RawClient second(f.socket());
  // The token is valid, so the 409 is about the place being taken.
  EXPECT_EQ(subscribe(second, f.bearer()), 409);
  ASSERT_TRUE(second.read_until("}}"));
  EXPECT_EQ(second.take_through("}}"), kBusy);
  // The first follower is not disturbed by the refusal.
  agent::SkillAutoshareDetected skill{"notes", "/s/notes", "modified", 3};
  // emit_push_event returns how many receivers it reached. One means that the first follower is
  // attached and that the refused one left no receiver behind.
  ASSERT_TRUE(test::eventually([&] { return agent::emit_push_event(*f.core->push_bus, {skill, 5000}) == 1; }));
  ASSERT_TRUE(first->read_until("\n\n"));
  EXPECT_NE(first->received().find(
                "event: push\ndata: "
                R"({"kind":{"SkillAutoshareDetected":{"skill_name":"notes","skill_path":"/s/notes","change_kind":"modified","target_count":3}},"timestamp_ms":5000})"
                "\n\n"),
            std::string::npos)
      << first->received();
  // Its close is seen at once, not at the next write: a new subscribe soon after gets the stream.
  first.reset();
  // Nothing is emitted between the close and this wait, so the count can fall to 0 only if the
  // server notices the close without trying to write.
  ASSERT_TRUE(test::eventually([&] { return f.core->push_bus->receiver_count() == 0; }, 30s));
  RawClient third(f.socket());
  EXPECT_EQ(subscribe(third, f.bearer()), 200);
}

// A HEAD on either stream gets 405 and its connection ends there: it is never followed as a stream,
// and on the push route it leaves the one follower's place free.
TEST(PushStream, HeadOnEitherStreamIsRefusedAndHoldsNoPlace) {
  test::IpcStreamFixture f;
  for (const char* path : {"/v1/push/subscribe", "/api/v1/events"}) {
    SCOPED_TRACE(path);
    // http_once returns a status once the peer has closed. Had the HEAD been followed as a stream,
    // the read would run into its time bound and the status would stay 0. The valid token rules
    // out a 401.
    const test::HttpReply reply = test::http_once(f.socket(), "HEAD", path, f.bearer());
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.head.find("text/event-stream"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body, "");
  }
  // Checked without waiting: a refused HEAD must not take a place even briefly after its answer.
  EXPECT_EQ(f.core->push_bus->receiver_count(), 0u);
  EXPECT_EQ(f.core->event_stream_count->load(), 0u);
  RawClient follower(f.socket());
  EXPECT_EQ(subscribe(follower, f.bearer()), 200);
}

TEST(PushStream, EightConcurrentSubscribesGiveOneStream) {
  test::IpcStreamFixture f;
  add_route(f, "hermes", "1");  // each subscribe records its version: a database write in the race
  std::vector<std::unique_ptr<RawClient>> clients;
  // Connected up front, so the threads race with their requests and not with connecting.
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<RawClient>(f.socket()));
  // Sized before the threads start. Each one writes its own element and the results are read after
  // the joins, so no lock is needed.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The versions differ, so a write by one subscribe does not leave the next with nothing to
      // change.
      statuses[i] = subscribe(*clients[i], f.bearer() + "User-Agent: tavrel-hermes-hook/2.4." + std::to_string(i) +
                                                " linux\r\n");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  // The clients are still alive here, so the winner keeps its place and the seven losers must have
  // left no receiver.
  EXPECT_EQ(f.core->push_bus->receiver_count(), 1u);
}

TEST(PushStream, HookVersionFromTheUserAgent) {
  const std::string longest(32, '9');
  struct Case {
    std::optional<std::string> user_agent;
    std::optional<std::string> version;
  };
  // The product name must come first and in this exact case, though blanks before it are allowed.
  // The version runs to the next blank and may have at most 32 characters: 32 nines pass, 33 give
  // nothing instead of being cut. A non-ASCII byte anywhere voids the whole header, even after a
  // good version.
  const Case cases[] = {
      {"tavrel-hermes-hook/2.4.0 linux", "2.4.0"},
      {"  tavrel-hermes-hook/2.4.0\t", "2.4.0"},
      {"tavrel-hermes-hook/" + longest + " linux", longest},
      {"tavrel-hermes-hook/" + longest + "9 linux", std::nullopt},
      {"tavrel-hermes-hook/2.4.0 l\xc3\xa9", std::nullopt},
      {"tavrel-hermes-hook/", std::nullopt},
      {"tavrel-hermes-hook/ ", std::nullopt},
      {"Tavrel-Hermes-Hook/2.4.0", std::nullopt},
      {"curl/8.0 tavrel-hermes-hook/2.4.0", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hermes_hook_version(c.user_agent), c.version) << c.user_agent.value_or("-");
}

TEST(PushStream, VersionRecordedWithItsLogAndAFailureStillOpensTheStream) {
  test::IpcStreamFixture f;
  // Three rows for three outcomes: this one is updated, the next already matches, and the last
  // belongs to another host and must stay as it is.
  add_route(f, "hermes", "1");
  add_route(f, "hermes", "2", "2.4.0");  // already holds it: not counted
  add_route(f, "other", "3");
  // At info level, because the success line is logged below warning.
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  {
    RawClient hook(f.socket());
    ASSERT_EQ(subscribe(hook, f.bearer() + "User-Agent: tavrel-hermes-hook/2.4.0 linux\r\n"), 200);
    // Read right after the answer's head with no wait, so the version has to be stored before the
    // stream's head is sent.
    EXPECT_EQ(stored_version(f, "1"), "2.4.0");
    EXPECT_EQ(stored_version(f, "3"), std::nullopt);
    const auto info =
        capture.events_with_message("push_subscribe_sse: wrote hermes_version_at_register from subscriber User-Agent");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field("hermes_version"), "2.4.0");
    EXPECT_EQ(info[0].field("rows_updated"), "1");
  }
  // The closed hook's place is freed a moment later; subscribing before that would get 409.
  ASSERT_TRUE(test::eventually([&] { return f.core->push_bus->receiver_count() == 0; }));
  {
    // Nothing left to change: no log line.
    RawClient hook(f.socket());
    ASSERT_EQ(subscribe(hook, f.bearer() + "User-Agent: tavrel-hermes-hook/2.4.0 linux\r\n"), 200);
  }
  // The capture spans both subscribes, so a count still at 1 means that the second one logged
  // nothing.
  EXPECT_EQ(capture.events_with_message("push_subscribe_sse: wrote hermes_version_at_register from subscriber User-Agent")
                .size(),
            1u);
  ASSERT_TRUE(test::eventually([&] { return f.core->push_bus->receiver_count() == 0; }));
  // Makes the version write fail. The stream matters more than the record, so the subscribe must
  // still get 200, with the failure logged.
  ASSERT_TRUE(f.core->db->execute("DROP TABLE push_routes"));
  RawClient hook(f.socket());
  EXPECT_EQ(subscribe(hook, f.bearer() + "User-Agent: tavrel-hermes-hook/2.5.0\r\n"), 200);
  EXPECT_EQ(capture.events_with_message("push_subscribe_sse: failed to persist hermes_version_at_register").size(), 1u);
}

TEST(PushStream, NewInboxMessageCutAndTheLaggedEventAfterTheBusCapacity) {
  test::IpcStreamFixture f;
  RawClient hook(f.socket());
  ASSERT_EQ(subscribe(hook, f.bearer()), 200);
  // The receiver exists by the time the head arrives, so an event emitted from here on cannot be
  // missed.
  ASSERT_EQ(f.core->push_bus->receiver_count(), 1u);
  // A preview of 100 characters is cut to 63 plus an ellipsis, 64 in all. The absent milestone is
  // sent as null, not left out.
  agent::NewInboxMessage message{"m-1", "c-1", "Ana", "Text", std::string(100, 'a'), std::nullopt};
  ASSERT_EQ(agent::emit_push_event(*f.core->push_bus, {message, 1'780'000'000'000}), 1u);
  ASSERT_TRUE(hook.read_until("\n\n"));
  EXPECT_NE(hook.take_through("\n\n").find(
                "event: push\ndata: "
                R"({"kind":{"NewInboxMessage":{"message_id":"m-1","contact_id":"c-1","contact_alias":"Ana","content_type":"Text","preview_text":")" +
                std::string(63, 'a') + "\u2026" + R"(","milestone":null}},"timestamp_ms":1780000000000})" + "\n\n"),
            std::string::npos);
  // Many more than the bus keeps, while the hook reads nothing.
  constexpr int kEvents = 6000;
  // With paths of 1000 characters this comes to over 6 MB, far more than a socket usually buffers.
  // The server's writes stall, and its receiver falls behind the bus.
  for (int i = 0; i < kEvents; ++i) {
    agent::SkillAutoshareDetected skill{"s-" + std::to_string(i), std::string(1000, 'p'), "modified", 1};
    agent::emit_push_event(*f.core->push_bus, {skill, i});
  }
  // The last event still arrives: falling behind costs the follower older events, not its
  // connection.
  ASSERT_TRUE(hook.read_until("\"s-" + std::to_string(kEvents - 1) + "\""));
  // The notice comes as a system event, apart from the push events. The number skipped depends on
  // timing, so the match stops before it.
  EXPECT_NE(hook.received().find("event: system\ndata: {\"type\":\"lagged\",\"skipped\":"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::zizaru
