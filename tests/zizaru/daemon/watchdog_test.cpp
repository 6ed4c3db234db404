// The watchdog loop on a manual clock, with the daemon replaced by a scripted runner.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <optional>

#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/cli/serve.hpp"
#include "zizaru/daemon/watchdog.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using base::log::ScopedCapture;

// One scripted daemon run: how long it runs on the clock, then whether it fails.
struct ScriptedRun {
  std::chrono::seconds lasts;
  bool fails;
};

// A plain function, not a capturing lambda: the coroutine outlives the statement that starts it.
asio::awaitable<void> drive(std::optional<base::Expected<void, std::string>>* out, DaemonRunner runner,
                            base::Clock* clock) {
  *out = co_await run_watchdog(true, std::move(runner), *clock);
}

// The serve role on the same clock, with the same scripted runs.
asio::awaitable<void> drive_serve(std::optional<base::Expected<void, ServeFailure>>* out, const ServeOptions* options,
                                  ServeProcess* process) {
  *out = co_await run_serve(*options, *process);
}

class Watchdog : public ::testing::Test {
 protected:
  // The daemon's runs: `script` in order, then failing runs forever.
  DaemonRunner scripted(std::vector<ScriptedRun> script) {
    std::deque<ScriptedRun> runs(script.begin(), script.end());
    return [this, runs](bool accept_intro) mutable -> asio::awaitable<base::Expected<void, std::string>> {
      EXPECT_TRUE(accept_intro);
      starts_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - origin_).count());
      ScriptedRun r{0s, true};
      if (!runs.empty()) {
        r = runs.front();
        runs.pop_front();
      }
      if (r.lasts > 0s) co_await clock_.sleep_for(r.lasts);
      if (r.fails) co_return base::unexpected(std::string("boom"));
      co_return base::Expected<void, std::string>{};
    };
  }

  // Runs the loop's work, one second of the clock at a time, until `done`.
  template <class Done>
  void pump(Done done) {
    io_.restart();  // an earlier pump may have run out of work, which stops the io_context
    for (int i = 0; i < 100'000 && !done(); ++i) {
      io_.poll();
      if (!done()) clock_.advance(1s);
    }
    EXPECT_TRUE(done());
  }

  // Runs the loop over `script` and returns its result.
  base::Expected<void, std::string> run(std::vector<ScriptedRun> script) {
    std::optional<base::Expected<void, std::string>> result;
    base::spawn_task(io_.get_executor(), drive(&result, scripted(std::move(script)), &clock_));
    pump([&] { return result.has_value(); });
    return result ? std::move(*result) : base::unexpected(std::string("did not end"));
  }

  std::vector<std::string> field(const char* name) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events_with_message("V019-DAEMON-02: starting daemon under watchdog")) {
      out.push_back(e.field(name));
    }
    return out;
  }

  ScopedCapture capture_{"tavrel_zizaru=info"};
  boost::asio::io_context io_;
  // Goes first: the tasks still parked on it (the keepalive) end with it, on a live io_context.
  base::ManualClock clock_;
  base::SteadyTime origin_ = clock_.steady_now();
  std::vector<long> starts_;
};

TEST_F(Watchdog, GivesUpAtTheFifthFailureWithinAMinute) {
  const auto result = run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "V019-DAEMON-02: crash loop detected — 5 crashes within 60s. Last error: boom");
  EXPECT_EQ(field("delay_secs"), (std::vector<std::string>{"1", "2", "4", "8", "16"}));
  EXPECT_EQ(field("crashes_in_window"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(starts_, (std::vector<long>{0, 1, 3, 7, 15}));
  const auto evaluations = capture_.events_with_message("daemon exited with error; watchdog evaluating restart");
  ASSERT_EQ(evaluations.size(), 5u);
  EXPECT_EQ(evaluations[0].field("error"), "boom");
  EXPECT_EQ(evaluations[0].level, base::log::Level::kWarn);
  EXPECT_TRUE(capture_.events_with_message("daemon exited cleanly — watchdog stopping").empty());
}

TEST_F(Watchdog, CleanEndStopsTheLoopWithoutRestart) {
  const auto result = run({{5s, false}});
  EXPECT_TRUE(result);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(capture_.events_with_message("daemon exited cleanly — watchdog stopping").size(), 1u);
}

TEST_F(Watchdog, WindowSlidesSoAFailureSixtySecondsOldIsForgotten) {
  // Failures at 0, 1, 3, 7, then one 60 s after the first: the first has left the window, so the
  // count stays at four and the daemon starts again; that run ends cleanly.
  const auto result = run({{0s, true}, {0s, true}, {0s, true}, {0s, true}, {45s, true}, {0s, false}});
  EXPECT_TRUE(result);
  EXPECT_EQ(starts_, (std::vector<long>{0, 1, 3, 7, 15, 76}));
  EXPECT_EQ(field("crashes_in_window"), (std::vector<std::string>{"0", "1", "2", "3", "4", "4"}));
  EXPECT_EQ(field("delay_secs"), (std::vector<std::string>{"1", "2", "4", "8", "16", "32"}));
}

TEST_F(Watchdog, DelayDoublesUpToTheCapAndNeverResets) {
  // Runs that fail after 100 s never share the window, so the loop never gives up.
  std::vector<ScriptedRun> script(8, ScriptedRun{100s, true});
  script.push_back({0s, false});
  const auto result = run(script);
  EXPECT_TRUE(result);
  EXPECT_EQ(field("delay_secs"), (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "60", "60", "60"}));
  EXPECT_EQ(field("crashes_in_window"), (std::vector<std::string>{"0", "1", "1", "1", "1", "1", "1", "1", "1"}));
}

struct KeepaliveCase {
  bool log_file;
  bool watchdog;
  std::size_t starts;
  std::size_t keepalives;
};

class WatchdogServe : public Watchdog, public ::testing::WithParamInterface<KeepaliveCase> {};

// Three failed runs under the watchdog (or none without it), then one that lasts two hours of the
// clock and ends cleanly.
TEST_P(WatchdogServe, OneKeepaliveForTheProcessWhateverTheRestarts) {
  const KeepaliveCase c = GetParam();
  ServeOptions options;
  options.accept_intro = true;
  options.watchdog = c.watchdog;
  if (c.log_file) options.log_file = "zizaru.log";
  ServeProcess process;
  process.run_daemon = scripted(c.watchdog ? std::vector<ScriptedRun>{{0s, true}, {0s, true}, {0s, true}, {7200s, false}}
                                           : std::vector<ScriptedRun>{{7200s, false}});
  process.clock = &clock_;
  std::size_t activations = 0;
  process.activate_profile = [&activations](const ServeOptions&) {
    ++activations;
    return base::Expected<void, std::string>{};
  };
  std::optional<base::Expected<void, ServeFailure>> result;
  base::spawn_task(io_.get_executor(), drive_serve(&result, &options, &process));
  pump([&] { return result.has_value(); });
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(starts_.size(), c.starts);
  EXPECT_EQ(activations, 1u);
  EXPECT_EQ(capture_.events_with_message("log-keepalive: 0 ticks since start").size(), c.keepalives);
  // One line an hour from the one keepalive, not one per daemon run.
  EXPECT_EQ(capture_.events_with_message("log-keepalive: 1 ticks since start (3600s elapsed)").size(), c.keepalives);
  EXPECT_EQ(capture_.events_with_message("log-keepalive: 2 ticks since start (7200s elapsed)").size(), c.keepalives);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogServe,
                         ::testing::Values(KeepaliveCase{true, true, 4, 1}, KeepaliveCase{false, true, 4, 0},
                                           KeepaliveCase{true, false, 1, 1}));

TEST_F(Watchdog, ServeStopsAtARefusedActivationBeforeAnyRun) {
  ServeOptions options;
  options.accept_intro = true;
  options.watchdog = true;
  ServeProcess process;
  process.run_daemon = scripted({});
  process.clock = &clock_;
  process.activate_profile = [](const ServeOptions&) {
    return base::Expected<void, std::string>(base::unexpected(std::string("--profile-mode requires --profile")));
  };
  std::optional<base::Expected<void, ServeFailure>> result;
  base::spawn_task(io_.get_executor(), drive_serve(&result, &options, &process));
  pump([&] { return result.has_value(); });
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().activation);
  EXPECT_EQ(result->error().text, "--profile-mode requires --profile");
  EXPECT_TRUE(starts_.empty());

  // A crash loop is the daemon's failure, not the activation's.
  std::optional<base::Expected<void, ServeFailure>> looped;
  process.activate_profile = [](const ServeOptions&) { return base::Expected<void, std::string>{}; };
  base::spawn_task(io_.get_executor(), drive_serve(&looped, &options, &process));
  pump([&] { return looped.has_value(); });
  ASSERT_TRUE(looped && !*looped);
  EXPECT_FALSE(looped->error().activation);
  EXPECT_TRUE(looped->error().text.starts_with("V019-DAEMON-02: crash loop detected — 5 crashes within 60s"));
}

}  // namespace
}  // namespace tavrel::zizaru
