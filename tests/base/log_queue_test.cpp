// The file output's queue seen from many threads: the order of lines across threads, and a full
// queue under many producers at once.
#include <gtest/gtest.h>

#include "base/log/file_writer.hpp"
#include "base/log/format.hpp"
#include "base/log/pipeline.hpp"
#include "tests/base/log_test_support.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::base::log {
namespace {

using testing::Logging;

// Splits the file into "<thread> <n>" pairs.
std::vector<std::pair<int, int>> parse_lines(const std::string& text) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    const std::string line = text.substr(pos, end - pos);
    const auto space = line.find(' ');
    out.emplace_back(std::stoi(line.substr(0, space)), std::stoi(line.substr(space + 1)));
    pos = end + 1;
  }
  return out;
}

// A clock that reads the same for 50 µs at a time: lines handed between threads within one of its
// ticks are stamped alike unless the queue waits for the clock to move on.
std::uint64_t coarse_clock() {
  constexpr std::uint64_t kTick = 50'000;
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(ns) / kTick * kTick;
}

// A line logged after another, on whichever thread, comes after it in the file: a task that moves
// between threads keeps the story of its lines. Threads pass a baton around a ring and each logs
// while holding it, so the file must hold the baton's order exactly, with the monotonic clock and
// with a clock too coarse to tell the hand-offs apart. A thread waiting for the baton sleeps on a
// condition of its own, woken only when the baton comes to it: threads that spin or yield while
// they wait starve the one holding it on a busy machine.
TEST_F(Logging, FileOutputKeepsTheOrderOfLinesHandedBetweenThreads) {
  constexpr int kLines = 2'000;
  struct Case {
    const char* name;
    std::uint64_t (*ordering_clock)();
    // The writer merges the lines of every thread that logged since its last pass; thread counts
    // that are not a power of two leave empty places in its merge.
    int threads;
  };
  for (const Case c : {Case{"monotonic clock", nullptr, 4}, Case{"coarse clock", coarse_clock, 4},
                       Case{"monotonic clock", nullptr, 3}, Case{"coarse clock", coarse_clock, 6}}) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.threads) + " threads");
    const testing::TempDir dir;
    FileOutputConfig config;
    config.dir = dir.path();
    config.prefix = "zizaru.log";
    config.ordering_clock = c.ordering_clock;
    // Limits, not waits: a loaded machine may starve the writer for a while before it drains.
    config.bounds = FlushBounds{std::chrono::seconds{10}, std::chrono::seconds{30}};
    auto started = FileWriter::start(std::move(config));
    ASSERT_TRUE(started);
    FileWriter* writer = started->get();
    std::mutex mutex;
    std::vector<std::condition_variable> turn(static_cast<std::size_t>(c.threads));  // thread t sleeps on turn[t]
    int baton = 0;  // guarded by mutex: the number of the next line
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = t; n < kLines; n += c.threads) {
          std::unique_lock lock(mutex);
          turn[static_cast<std::size_t>(t)].wait(lock, [&] { return baton == n; });
          writer->submit(std::to_string(t) + " " + std::to_string(n) + "\n");
          ++baton;
          turn[static_cast<std::size_t>((t + 1) % c.threads)].notify_one();
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(writer->shutdown());

    const auto files = testing::names_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = parse_lines(testing::read_file(dir.path() / *files.begin()));
    ASSERT_EQ(lines.size(), std::size_t{kLines});
    for (int n = 0; n < kLines; ++n) {
      ASSERT_EQ(lines[n].second, n);
      ASSERT_EQ(lines[n].first, n % c.threads);
    }
  }
}

// Lines of every length reach the file whole and in order: short ones that fill the queue's
// blocks to their last byte, one exactly a block long, and longer ones that need blocks of their
// own, between them and after them.
TEST_F(Logging, FileOutputKeepsLinesOfEveryLengthWhole) {
  constexpr std::size_t kBlock = 64 * 1024;
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  std::string expected;
  const auto submit = [&](std::size_t size, char fill) {
    std::string line(size - 1, fill);
    line += '\n';
    writer->submit(line);
    expected += line;
  };
  for (int i = 0; i < 3000; ++i) submit(61 + i % 7, static_cast<char>('a' + i % 26));
  submit(kBlock, 'B');
  submit(kBlock + 1, 'C');
  submit(5 * kBlock / 2, 'D');
  for (int i = 0; i < 100; ++i) submit(1 + i, 'e');
  submit(3 * kBlock, 'F');
  submit(2, 'g');
  ASSERT_TRUE(writer->shutdown());
  const std::string text = day_file("2026-06-01");
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

// An event's line is rendered straight into the queue's block when the room it may need fits in
// one: lines whose room falls just below, at and just above a block, plain and with text that
// escaping makes several times longer, between short ones, reach the file as format_line renders
// them, whether the console takes the same line (no colour) or one of its own.
TEST_F(Logging, FileOutputRendersEventsOfEveryLengthWhole) {
  constexpr std::size_t kBlock = 64 * 1024;
  const SystemTime at = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::microseconds{5};
  std::string expected;
  int at_block = 0;
  for (const bool colour : {false, true}) {
    LogSetup with_console = setup();
    with_console.colour = colour;
    auto built = build_pipeline(std::move(with_console));
    const auto write = [&](std::string_view target, const std::string& message) {
      const Field fields[] = {{"n", expected.size()}, {"b", true}};
      const EventView event{at, Level::kWarn, target, message, fields};
      if (line_bound(event, false) + 16 == kBlock) ++at_block;
      built.pipeline->write(event);
      format_line(expected, event, false);
    };
    for (const std::string_view target : {"t", "tt", "ttt", "tttt", "ttttt", "tttttt"}) {
      for (std::size_t length = 10'895; length < 10'910; ++length) {
        write(target, std::string(length, 'm'));
        write(target, "short");
        write(target, std::string(length / 2, '\x01') + std::string(length - length / 2, 'e'));
      }
    }
    ASSERT_TRUE(built.guard->writer()->shutdown());
  }
  ASSERT_GT(at_block, 0);  // the table holds lines whose room is exactly a block
  const std::string text = day_file("2026-06-01");
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

// A full queue keeps many producers waiting for room at once while the writer is held: every line
// still arrives, each thread's in order, and the queue never blocks for good. Room for fewer than a
// chunk of lines per waiting producer wakes them one after another; room for a chunk each wakes
// them all at once.
TEST_F(Logging, FileOutputFullQueueUnderManyProducersLosesNothing) {
  constexpr int kThreads = 12;
  constexpr int kLines = 1'000;
  struct Case {
    const char* prefix;
    std::size_t capacity;
  };
  for (const Case& c : {Case{"small", 7}, Case{"roomy", 2 * kThreads * 64}}) {
    SCOPED_TRACE(c.prefix);
    fs_.gate = std::make_shared<testing::WriteGate>();
    FileOutputConfig config;
    config.dir = dir_.path();
    config.prefix = c.prefix;
    config.fs = &fs_;
    config.now = [this] { return clock_.system_now(); };
    config.capacity = c.capacity;
    auto started = FileWriter::start(std::move(config));
    ASSERT_TRUE(started);
    FileWriter* writer = started->get();

    writer->submit("-1 -1\n");
    ASSERT_TRUE(fs_.gate->wait_blocked());
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([writer, t] {
        for (int i = 0; i < kLines; ++i) writer->submit(std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{20});  // let every producer meet the full queue
    fs_.gate->open();
    for (auto& p : producers) p.join();
    ASSERT_TRUE(writer->shutdown());

    const auto lines = parse_lines(read_file(dir_.path() / (std::string(c.prefix) + ".2026-06-01")));
    ASSERT_EQ(lines.size(), std::size_t{kThreads} * kLines + 1);
    std::vector<int> next(kThreads, 0);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const auto [t, i] = lines[k];
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
    }
  }
}

}  // namespace
}  // namespace tavrel::base::log
