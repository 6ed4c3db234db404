/*
 * Drives the short-link client through publish, remove, resolve and token recovery against a
 * loopback HTTPS relay, checking both what the relay received and the error text the caller gets.
 * Tests script answers on `routes` where the real route will not do, run a coroutine on the
 * fixture's threads, then read back recorded requests and captured log events. Retry waits pass
 * only on the manual clock, so those tests start the coroutine, advance the clock from their own
 * thread, and then finish it. The last suite needs no relay and calls the status text and body
 * parser directly.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "agent/services/short_link.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/zizaru/relay/short_link_fixture.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;
using test::ShortLinkRoute;

// Appears as 0102030405060708 in the paths, bodies and error texts below.
constexpr agent::LookupId kLookup = {1, 2, 3, 4, 5, 6, 7, 8};
// Too large for a signed 32-bit integer, so an expiry narrowed on the way to the relay and back
// would not compare equal.
constexpr std::uint64_t kFarFuture = 4'000'000'000;

// Repeats one byte through the whole id, so two ids made from different fills are easy to tell
// apart in a header or body.
protocol::MailboxId mailbox_of(std::uint8_t fill) {
  protocol::MailboxId m{};
  m.fill(fill);
  return m;
}

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the error text.
std::string display(const agent::Result<void>& r) { return r ? "ok" : r.error().display(); }

// A trigger that counts its calls and answers with `token` (nothing when absent).
agent::AuthRecoveryTrigger counting_trigger(std::atomic<int>& calls, std::optional<std::string> token) {
  // The shared function object keeps the lambda's captures alive while its coroutine runs, since
  // they live in the closure and not in the coroutine frame. `calls` is captured by reference, so
  // the counter must outlive any client that may still call the trigger.
  return std::make_shared<std::function<boost::asio::awaitable<std::optional<std::string>>()>>(
      [&calls, token]() -> boost::asio::awaitable<std::optional<std::string>> {
        // Runs on a fixture thread while the test thread holds the counter, hence the atomic.
        ++calls;
        co_return token;
      });
}

// One client seen through three pointers: publisher and resolver share its state, so a token
// replaced during a publish is also the one later calls use.
class ShortLinkClient : public test::ShortLinkRelayFixture {
 protected:
  // Must stay declared before `client`, whose initializer reads it.
  const protocol::MailboxId own = mailbox_of(0xAA);
  std::shared_ptr<zizaru::ShortLinkClient> client = make_client(own);
  std::shared_ptr<agent::ShortLinkPublisher> publisher = client;
  std::shared_ptr<agent::ShortLinkResolver> resolver = client;

  // Blocks until the publish ends. The default bytes 1, 2, 3 are `AQID` in base64.
  agent::Result<void> publish(std::vector<std::uint8_t> ciphertext = {1, 2, 3}) {
    return run(publisher->publish(kLookup, own, std::move(ciphertext), kFarFuture));
  }
  agent::Result<void> remove() { return run(publisher->remove(kLookup, own)); }
};

// Pins the wire format of the three calls. The order publish, remove, publish, resolve fixes the
// indexes 0 to 3 used on the recorded requests.
TEST_F(ShortLinkClient, RequestsAsTheRelayReadsThem) {
  // Both trailing slashes have to go, or the joined targets would not match the exact paths
  // asserted below.
  auto slashed = std::make_shared<zizaru::ShortLinkClient>(base_url() + "//", "tok1", own, tls, clock);
  EXPECT_EQ(slashed->base_url(), base_url());
  // Differs from `own`, so the headers show which of the two ids each call sends.
  const protocol::MailboxId argument = mailbox_of(0xBB);
  // Chosen to exercise the URL-safe alphabet without padding: FB FF 00 10 encodes to `-_8AEA`,
  // where standard base64 would give `+/8AEA==`.
  const std::vector<std::uint8_t> sealed = {0xFB, 0xFF, 0x00, 0x10};
  ASSERT_EQ(display(run(slashed->publish(kLookup, argument, sealed, 1'900'000'000))), "ok");
  ASSERT_EQ(display(run(slashed->remove(kLookup, argument))), "ok");
  // The delete took the first link away, so the resolve needs a new one to find.
  ASSERT_EQ(display(run(slashed->publish(kLookup, argument, sealed, kFarFuture))), "ok");
  auto resolved = run(slashed->resolve(kLookup));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->ciphertext, sealed);
  EXPECT_EQ(resolved->expires_at, static_cast<std::int64_t>(kFarFuture));

  const auto requests = routes.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v1/invite/publish");
  EXPECT_EQ(post.header("x-tavrel-auth-token"), "tok1");
  EXPECT_EQ(post.header("x-tavrel-mailbox-id"), base::hex_encode(own));  // the client's own, not the argument
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("user-agent"), "");
  EXPECT_EQ(post.body, R"({"lookup_id":"0102030405060708","mailbox_id":")" + base::hex_encode(argument) +
                           R"(","ciphertext":"-_8AEA","expires_at":1900000000})");
  const auto& del = requests[1];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/api/v1/invite/0102030405060708");
  EXPECT_EQ(del.header("x-tavrel-auth-token"), "tok1");
  EXPECT_EQ(del.header("x-tavrel-mailbox-id"), base::hex_encode(argument));  // the argument
  EXPECT_EQ(del.body, "");
  // Index 2 is the second publish, so the resolve is the fourth request.
  const auto& get = requests[3];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/v1/invite/resolve/0102030405060708");
  // Checks that the headers are absent, not just empty: resolving sends neither token nor mailbox
  // id.
  EXPECT_FALSE(get.headers.contains("x-tavrel-auth-token"));
  EXPECT_FALSE(get.headers.contains("x-tavrel-mailbox-id"));
}

TEST_F(ShortLinkClient, PublishAuthRecovery) {
  base::log::ScopedCapture capture("tavrel_zizaru::short_link=warn");
  const std::string warning = "publish auth-rejected; triggering auth recovery (V016-PAIRING-PUBLISH-403)";

  // The relay refuses the old token until a new one comes; recovery brings tok2, which the retried
  // POST and every later request carry.
  std::atomic<int> calls = 0;
  // The fixture registers only tok1; tok2 has to be known before the retry presents it.
  routes.add_token("tok2");
  routes.forbid_until_token_changes(ShortLinkRoute::kPublish);
  client->with_auth_recovery(counting_trigger(calls, "tok2"));
  ASSERT_EQ(display(publish()), "ok");
  EXPECT_EQ(calls.load(), 1);
  auto posts = routes.requests(ShortLinkRoute::kPublish);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("x-tavrel-auth-token"), "tok1");
  EXPECT_EQ(posts[1].header("x-tavrel-auth-token"), "tok2");
  EXPECT_EQ(run(client->current_token()), "tok2");
  ASSERT_EQ(display(remove()), "ok");
  // Delete has no recovery of its own, so tok2 here shows that the publish replaced the client's
  // stored token, not just the header of its retry.
  EXPECT_EQ(routes.requests(ShortLinkRoute::kDelete).back().header("x-tavrel-auth-token"), "tok2");
  ASSERT_EQ(capture.events_with_message(warning).size(), 1u);
  EXPECT_EQ(capture.events_with_message(warning)[0].field("status"), "403");

  struct Case {
    const char* name;
    // Used up in order, one per POST, so the list length is also the number of POSTs the case
    // expects.
    std::vector<ScriptedAnswer> answers;
    bool with_trigger;
    // What the trigger answers with; not used when the case has no trigger.
    std::optional<std::string> recovered;
    std::string expected;
    int expected_calls;
    std::size_t expected_warnings;
  };
  // Recovery runs at most once per publish: a 403, a recovery to tok3 and a second 403 end with
  // "second" as the error. Only 401 and 403 start it here, and the warning is logged only when a
  // trigger is set, even if that trigger yields nothing. The byte FF is not valid UTF-8, so the
  // error text carries U+FFFD (EF BF BD) in its place.
  const Case cases[] = {
      {"403 twice: one recovery, second answer reported", {{403, "first"}, {403, "second"}}, true, "tok3",
       "invite link: publish failed (403 Forbidden): second", 1, 1},
      {"401 without trigger: no warning", {{401, "nope \xFF"}}, false, std::nullopt,
       "invite link: publish failed (401 Unauthorized): nope \xEF\xBF\xBD", 0, 0},
      {"recovery gives nothing: first answer reported", {{401, "first"}}, true, std::nullopt,
       "invite link: publish failed (401 Unauthorized): first", 1, 1},
      {"other status: no recovery", {{500, "boom"}}, true, "tok4",
       "invite link: publish failed (500 Internal Server Error): boom", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans the whole test, so earlier warnings must go before this case counts its
    // own.
    capture.clear();
    // Declared before `fresh` so that it is destroyed after the client whose trigger refers to it.
    std::atomic<int> n = 0;
    // A new client starts again from tok1, free of the token and trigger left by the case before.
    auto fresh = make_client(own);
    fresh->with_auth_recovery(c.with_trigger ? counting_trigger(n, c.recovered) : nullptr);
    for (const auto& a : c.answers) routes.script(ShortLinkRoute::kPublish, a);
    auto result = run(fresh->publish(kLookup, own, {1}, kFarFuture));
    EXPECT_EQ(display(result), c.expected);
    EXPECT_EQ(n.load(), c.expected_calls);
    EXPECT_EQ(capture.events_with_message(warning).size(), c.expected_warnings);
  }
}

TEST_F(ShortLinkClient, TransportFailures) {
  // A port nobody listens on.
  boost::asio::io_context probe;
  // Port 0 lets the system pick a free port; closing the acceptor then leaves that number with no
  // listener, so connecting to it fails.
  boost::asio::ip::tcp::acceptor closed(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto nowhere = std::make_shared<zizaru::ShortLinkClient>("https://127.0.0.1:" + std::to_string(port), "tok1", own,
                                                           tls, clock);
  EXPECT_TRUE(display(run(nowhere->publish(kLookup, own, {1}, 1))).starts_with("invite link: publish: "));
  EXPECT_TRUE(display(run(nowhere->remove(kLookup, own))).starts_with("invite link: delete: "));
  // Resolve retries connection failures three times on the manual clock.
  auto resolving = start(nowhere->resolve(kLookup));
  // The first attempt plus three retries make four, with 3.5 s of manual time between the first
  // and the last. Each step waits for the sleeper first, because time advanced before the
  // coroutine sleeps would not count towards its wait.
  for (auto wait : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(wait_for_sleeper());
    clock.advance(wait);
  }
  auto failed = finish(std::move(resolving));
  ASSERT_FALSE(failed);
  const std::string text = failed.error().display();
  // The connection error's own wording sits between the prefix and the tail, so only those two are
  // compared.
  EXPECT_TRUE(text.starts_with("invite link: 邀请链接暂时无法解析（connection: ")) << text;
  EXPECT_NE(text.find("); retry in a few seconds."), std::string::npos);

  // A route that never answers, with a 200 ms time-out, fails long before the route would answer
  // (never): the bound leaves room for a sanitizer build on a loaded machine.
  routes.script(ShortLinkRoute::kPublish, ScriptedAnswer{200, "", 0ms, true});
  // This time-out runs in real time: nothing advances the manual clock here, and the call still
  // ends.
  auto hasty = make_client(own, "tok1", 200ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(display(run(hasty->publish(kLookup, own, {1}, 1))), "invite link: publish: operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

  // A server whose certificate the context does not trust.
  auto untrusting = std::make_shared<zizaru::ShortLinkClient>(base_url(), "tok1", own,
                                                              make_short_link_tls_context({}), clock);
  const std::string refused = display(run(untrusting->publish(kLookup, own, {1}, 1)));
  EXPECT_TRUE(refused.starts_with("invite link: publish: ")) << refused;
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
}

TEST_F(ShortLinkClient, DeleteAnswers) {
  std::atomic<int> calls = 0;
  // Set so that a delete that did try to recover on 401 or 403 would be counted.
  client->with_auth_recovery(counting_trigger(calls, "tok9"));
  struct Case {
    std::optional<ScriptedAnswer> answer;  // none: the real route, with nothing stored (404)
    std::string expected;
  };
  // A 404 counts as success, since the link is gone either way. A 503 with the code
  // `invite_delete_local_failed` gets its own error, naming the relay's `lookup_id` if that is a
  // string and the requested id if it is missing or, as with 7, a number. Other failures report
  // the status alone, without the body that publish appends.
  const Case cases[] = {
      {std::nullopt, "ok"},
      {ScriptedAnswer{204, ""}, "ok"},
      {ScriptedAnswer{503, R"({"code":"invite_delete_local_failed"})"},
       "invite delete local failed: lookup=0102030405060708"},
      {ScriptedAnswer{503, R"({"code":"invite_delete_local_failed","lookup_id":"from-relay"})"},
       "invite delete local failed: lookup=from-relay"},
      {ScriptedAnswer{503, R"({"code":"invite_delete_local_failed","lookup_id":7})"},
       "invite delete local failed: lookup=0102030405060708"},
      {ScriptedAnswer{503, R"({"code":"other"})"}, "invite link: delete failed (503 Service Unavailable)"},
      {ScriptedAnswer{503, "not json"}, "invite link: delete failed (503 Service Unavailable)"},
      {ScriptedAnswer{401, ""}, "invite link: delete failed (401 Unauthorized)"},
      {ScriptedAnswer{403, ""}, "invite link: delete failed (403 Forbidden)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.answer) routes.script(ShortLinkRoute::kDelete, *c.answer);
    EXPECT_EQ(display(remove()), c.expected);
  }
  EXPECT_EQ(calls.load(), 0);  // delete never recovers
}

TEST_F(ShortLinkClient, ResolveRetriesOnTheClock) {
  base::log::ScopedCapture capture("tavrel_zizaru::short_link=debug");
  ASSERT_EQ(display(publish({9, 9})), "ok");
  // The first three attempts use up these answers; the fourth reaches the real route and finds the
  // link published above.
  for (int i = 0; i < 3; ++i) routes.script(ShortLinkRoute::kResolve, {404, ""});
  auto resolving = start(resolver->resolve(kLookup));
  for (auto wait : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(wait_for_sleeper());
    // Stops at 499, 999 and 1999 ms, so a shortened delay shows up as a missing sleeper.
    clock.advance(wait - 1ms);
    // One millisecond short of the wait, the attempt has not been made.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
  }
  auto resolved = finish(std::move(resolving));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->ciphertext, (std::vector<std::uint8_t>{9, 9}));
  const auto retries = capture.events_with_message("invite resolve 404 (likely cross-edge replication race); retrying");
  ASSERT_EQ(retries.size(), 3u);
  // Attempts are numbered from 1, so the third event belongs to the last and longest wait.
  EXPECT_EQ(retries[2].field("attempt"), "3");
  EXPECT_EQ(retries[2].field("retry_delay_ms"), "2000");

  struct Case {
    unsigned status;
    int answers;  // how many are scripted; a retried status is scripted four times
    int waits;
    std::string expected;
  };
  // 404 and 503 are retried until the fourth answer, which decides the error; 400 and 470 fail on
  // the first with no wait.
  const Case cases[] = {
      {404, 4, 3,
       "invite link: 邀请链接暂时无法解析，稍候几秒再试。 / Invite link could not be resolved yet (cross-edge sync); "
       "retry in a few seconds."},
      {503, 4, 3,
       "invite link: 中继暂时不可用（503 Service Unavailable），稍候几秒再试。 / Relay temporarily unavailable (503 "
       "Service Unavailable); retry in a few seconds."},
      {400, 1, 0, "invite link: resolve failed (400 Bad Request)"},
      {470, 1, 0, "invite link: resolve failed (470 <unknown status code>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Requests pile up across cases, so each case counts from its own baseline.
    const auto before = routes.requests(ShortLinkRoute::kResolve).size();
    for (int i = 0; i < c.answers; ++i) routes.script(ShortLinkRoute::kResolve, {c.status, "{}"});
    auto task = start(resolver->resolve(kLookup));
    for (int i = 0; i < c.waits; ++i) {
      ASSERT_TRUE(wait_for_sleeper());
      // The longest of the three waits, so one step is enough to end whichever is pending.
      clock.advance(2000ms);
    }
    auto result = finish(std::move(task));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.expected);
    EXPECT_EQ(routes.requests(ShortLinkRoute::kResolve).size() - before, static_cast<std::size_t>(c.answers));
  }
}

TEST_F(ShortLinkClient, ResolveBodies) {
  struct Case {
    std::string body;
    std::string expected;  // "ok" or the error's prefix
  };
  // Unknown fields are skipped, even one that nests another `ciphertext`, and a two-element array
  // is read by position. A negative expiry is accepted, but 9223372036854775808 is one past the
  // int64 maximum. `AQI=` parses as JSON and fails only in the later base64 step, because padding
  // is refused.
  const Case cases[] = {
      {R"({"ciphertext":"AQID","expires_at":-5,"extra":{"ciphertext":1}})", "ok"},
      {R"(["AQID",-5])", "ok"},
      {R"({"ciphertext":"AQI=","expires_at":1})", "invite link: resolve base64: "},
      {R"({"ciphertext":"AQID","ciphertext":"AQID","expires_at":1})", "invite link: resolve json: "},
      {R"({"ciphertext":"AQID","expires_at":9223372036854775808})", "invite link: resolve json: "},
      {R"({"ciphertext":"AQID"})", "invite link: resolve json: "},
      {R"({"ciphertext":1,"expires_at":1})", "invite link: resolve json: "},
      {R"(["AQID"])", "invite link: resolve json: "},
      {"", "invite link: resolve json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    routes.script(ShortLinkRoute::kResolve, {200, c.body});
    // Nothing advances the clock here, so a bad body must fail at once: a retry would sleep until
    // the fixture's 20 s bound aborts the run.
    auto result = run(resolver->resolve(kLookup));
    if (c.expected == "ok") {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->ciphertext, (std::vector<std::uint8_t>{1, 2, 3}));
      EXPECT_EQ(result->expires_at, -5);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().display().starts_with(c.expected)) << result.error().display();
    }
  }
}

TEST(ShortLinkClientText, StatusPhrasesAndResolveBodyReader) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  // Non-standard codes that some libraries still name.
  EXPECT_EQ(http_status_text(470), "470 <unknown status code>");
  EXPECT_EQ(http_status_text(509), "509 <unknown status code>");

  struct Case {
    std::string body;
    std::string expected;  // "" when it reads
  };
  // Object keys may come in either order, while the array form is `ciphertext` then `expires_at`.
  // A repeated key is refused rather than letting the last one win, 7.5 is not truncated to 7, and
  // -9223372036854775809 is one below the int64 minimum.
  const Case cases[] = {
      {R"({"expires_at":7,"ciphertext":"x"})", ""},
      {R"(["x",7])", ""},
      {R"({"ciphertext":"x","expires_at":7,"ciphertext":"y"})", "duplicate field"},
      {R"({"ciphertext":"x"})", "missing field `expires_at`"},
      {R"({"expires_at":7})", "missing field `ciphertext`"},
      {R"(["x",7,8])", "invalid length 3, expected struct ResolveResponse with 2 elements"},
      {R"("x")", "invalid type, expected struct ResolveResponse"},
      {R"({"ciphertext":"x","expires_at":7.5})", "invalid value for `expires_at`, expected i64"},
      {R"({"ciphertext":"x","expires_at":-9223372036854775809})", "invalid value for `expires_at`, expected i64"},
      {"{", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = agent::parse_resolve_body(c.body);
    if (c.expected.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      // The text comes back undecoded: "x" is not valid base64, yet it reads, since decoding is a
      // separate step of resolve.
      EXPECT_EQ(parsed->ciphertext, "x");
      EXPECT_EQ(parsed->expires_at, 7);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru
