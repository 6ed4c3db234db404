// The road of an incoming message to the user, end to end: two agents paired through the test
// relay, B running the daemon's notification engine with its inbox and a fake desktop notifier in
// its own directory. With nobody following B's event stream the desktop shows the message; with a
// follower the next one travels as a Notification event instead. Then an mcp-server's engine of
// A's core writes its own notification to the host as the two JSON-RPC lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/mcp/server.hpp"
#include "agent/notifications/daemon_engine.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/relay_agent.hpp"

namespace tavrel::test::notification_road_test {
namespace {

using namespace agent;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // hang guard of the engines' ends

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A notify-send that writes its arguments, one a line, to `log`.
void write_fake_notifier(const std::filesystem::path& bin, const std::filesystem::path& log) {
  std::filesystem::create_directories(bin);
  const auto script = bin / "notify-send";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The next Notification event a follower of the broadcast holds; none when there is none yet.
std::optional<McpNotification> next_notification(base::BroadcastReceiver<NotificationEvent>& follower) {
  while (auto item = follower.try_receive()) {
    if (!item->has_value()) continue;
    if (const auto* n = std::get_if<McpNotification>(&item->value())) return *n;
  }
  return std::nullopt;
}

// Messages the relay has taken from `agent`.
std::size_t sends_from(const TestRelay& relay, const RelayAgent& agent) {
  const auto frames = relay.received(agent.mailbox);
  return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const protocol::Frame& f) {
    return f.kind() == protocol::FrameKind::Send;
  }));
}

// Reads what arrives on `fd` until `lines` line feeds are there or the bound passes.
std::string read_lines(int fd, std::size_t lines) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(NotificationRoad, AMessageReachesTheDesktopAloneThenTheEventStreamOnceFollowed) {
  TestPki pki;
  base::ManualClock clock;
  TestRelay relay{TestRelayOptions{true, &pki, 0, &clock}};
  RelayAgent a{relay, pki, clock};
  RelayAgent b{relay, pki, clock};
  const auto ids = pair_by_code(relay, clock, a, b);
  ASSERT_TRUE(ids) << ids.error();

  const auto notifier_log = b.dir.path() / "notifier.log";
  write_fake_notifier(b.dir.path() / "bin", notifier_log);
  const notifications::NotificationSetup setup{
      b.dir.path() / "claude" / "inbox.jsonl",
      base::ChildEnv::exactly({{"PATH", (b.dir.path() / "bin").string()}}), false};
  std::shared_ptr<AgentCore> core_b(b.core.get(), [](AgentCore*) {});  // B's core stays B's
  base::Runtime runtime{1};
  base::CancellationToken shutdown;
  auto engine = boost::asio::co_spawn(
      runtime.context(),
      notifications::run_daemon_notification_engine(core_b, b.core->notification->subscribe(), shutdown, setup),
      boost::asio::use_future);

  // Nobody follows /api/v1/events: the SSE channel declines and the desktop shows it. The clock
  // moves only until the relay has A's message, then stands still: the notifier's 1 s limit runs
  // on it.
  ASSERT_TRUE(a.send(ids->b_at_a, "hello B"));
  ASSERT_TRUE(pump_until(clock, [&] { return sends_from(relay, a) == 1; }));
  ASSERT_TRUE(wait_until([&] { return lines_of(file_text(notifier_log)).size() >= 2; }));
  EXPECT_EQ(lines_of(file_text(notifier_log)), (std::vector<std::string>{"Tavrel", "1 new message"}));
  const std::string stored_id =
      b.text("SELECT message_id FROM messages WHERE contact_id = '" + ids->a_at_b + "' ORDER BY created_at LIMIT 1");
  ASSERT_TRUE(wait_until([&] { return !file_text(setup.inbox).empty(); }));
  const auto inbox = lines_of(file_text(setup.inbox));
  ASSERT_EQ(inbox.size(), 1u);
  const auto entry = host_adapters::deserialize_inbox_entry(inbox[0]);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->message_id, stored_id);

  // The tick after 5 s closes A's window without a word; then a follower opens.
  clock.advance(6s);
  auto follower = b.core->notification->subscribe();
  *b.core->event_stream_count = 1;
  // Handled after that tick: the engine takes a due tick before its next event.
  ASSERT_TRUE(run(b.core->notification->notify_text("marker")));
  std::optional<McpNotification> seen;
  ASSERT_TRUE(wait_until([&] { return (seen = next_notification(follower)).has_value(); }));
  EXPECT_EQ(seen->params.contact_name, "marker");

  ASSERT_TRUE(a.send(ids->b_at_a, "second"));
  ASSERT_TRUE(pump_until(clock, [&] { return sends_from(relay, a) == 2; }));
  ASSERT_TRUE(wait_until([&] { return (seen = next_notification(follower)).has_value(); }));
  EXPECT_EQ(seen->params.type, NotificationKind::NewMessage);
  EXPECT_EQ(seen->params.contact_tier, "warm");
  EXPECT_EQ(seen->params.sender_id, ids->a_at_b);
  EXPECT_FALSE(seen->params.merged_count.has_value());  // a window of its own, not A's first one
  EXPECT_EQ(lines_of(file_text(setup.inbox)).size(), 2u);
  EXPECT_EQ(lines_of(file_text(notifier_log)).size(), 2u);  // the desktop was not asked again

  shutdown.cancel();
  ASSERT_EQ(engine.wait_for(kBound), std::future_status::ready);
}

TEST(NotificationRoad, AnMcpServerEngineWritesItsOwnNotificationAsTwoLines) {
  base::ManualClock clock;
  TempDir dir;
  auto opened = AgentCore::open(dir.path() / "agent.db", open_keystore(dir.path()), false, {std::nullopt, &clock});
  ASSERT_TRUE(opened);
  std::shared_ptr<AgentCore> core = std::move(*opened);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::Runtime runtime{1};
  auto output = mcp::McpOutput::over_descriptor(fds[1], runtime.executor());
  ::close(fds[1]);
  base::CancellationToken cancel;
  // The subscription is taken by this call, so the event sent next is the engine's.
  auto task = mcp::mcp_notification_engine_task(core, output, cancel);
  auto engine = boost::asio::co_spawn(runtime.context(), std::move(task), boost::asio::use_future);
  ASSERT_TRUE(run(core->notification->notify_new_message("c1", "Alice", "hi there", "m1")));

  const auto lines = lines_of(read_lines(fds[0], 2));
  const std::string body = R"("type":"new_message","contact_name":"Alice","preview":"hi there","contact_tier":"warm",)"
                           R"("priority":"normal","timestamp":)" +
                           std::to_string(clock.unix_seconds_now()) + R"(,"message_id":"m1","sender_id":"c1")";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info",)"
                       R"("logger":"tavrel.push","data":{)" + body + R"(,"_meta":{"method_source":"standard"}}}})",
                       R"({"jsonrpc":"2.0","method":"notifications/tavrel/message","params":{)" + body +
                           R"(,"_meta":{"method_source":"custom-deprecated"}}})"}));
  cancel.cancel();
  ASSERT_EQ(engine.wait_for(kBound), std::future_status::ready);
  ::close(fds[0]);
}

}  // namespace
}  // namespace tavrel::test::notification_road_test
