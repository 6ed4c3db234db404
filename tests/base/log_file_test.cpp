/*
 * Exercises file logging from path to process exit: how a path splits into directory and file-name
 * prefix, which old files retention removes, what is reported when set-up fails, and how queued
 * lines reach the dated file. A test typically builds a pipeline from the fixture's setup(), with
 * its clock, file system and warning sink under the test's control. Lines are written on another
 * thread, so a test drops the guard, shuts the writer down or polls before it compares the file.
 * Dropping the guard flushes the queue, but only within set time bounds.
 */
#include <gtest/gtest.h>

#include "base/log/exit.hpp"
#include "base/log/init.hpp"
#include "base/log/log_path.hpp"
#include "base/time.hpp"
#include "tests/base/log_test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace tavrel::base::log {
namespace {

using namespace std::chrono;
using testing::Collected;
using testing::Logging;
using testing::eventually;
using testing::FaultyFs;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::WriteGate;
using testing::write_file;

const SystemTime kJune1 = sys_days{year{2026} / 6 / 1} + hours{10};

TEST_F(Logging, DirectoryAndPrefixFromThePath) {
  struct Row {
    std::string path;
    std::string dir;
    std::string prefix;
  };
  // Where the last component cannot serve as a name (there is none, it is "..", or it is not
  // UTF-8), the prefix falls back to zizaru.log. The directory part is still used, or "." when the
  // path has no component to split off. A trailing "/" or "/." is ignored, so "/x/./" names x
  // inside "/".
  const Row rows[] = {
      {"/x/zizaru.log", "/x", "zizaru.log"},
      {"zizaru.log", "", "zizaru.log"},  // empty: the current directory
      {"/x/logs/", "/x", "logs"},
      {"/", ".", "zizaru.log"},
      {"", ".", "zizaru.log"},
      {"/x/..", "/x", "zizaru.log"},
      {"/x/\xff\xfe", "/x", "zizaru.log"},  // a final component that is not UTF-8
      {"//x//y.log", "/x", "y.log"},
      {"/zizaru.log", "/", "zizaru.log"},
      {"/x/./", "/", "x"},
      {"logs/app", "logs", "app"},
  };
  for (const auto& row : rows) {
    const LogPathParts parts = derive_log_path(row.path);
    // The native text is compared because path equality goes by component and would let a doubled
    // separator inside the path pass.
    EXPECT_EQ(parts.dir.native(), row.dir) << row.path;
    EXPECT_EQ(parts.prefix, row.prefix) << row.path;
  }
}

TEST_F(Logging, OnlyExactDatedNamesAreLogFiles) {
  // The date must exist and be written in full: 29 February passes for 2024, a leap year, and
  // fails for 2026, and "2026-6-01" lacks a zero. Before it only the prefix and one dot may stand.
  const std::pair<const char*, bool> rows[] = {
      {"zizaru.log.2026-06-01", true},  {"zizaru.log.2024-02-29", true}, {"zizaru.log.2026-02-29", false},
      {"zizaru.log.2026-13-01", false}, {"zizaru.log.2026-6-01", false}, {"zizaru.log.2026-06-01x", false},
      {"zizaru.log", false},            {"zizaru.log.bak", false},       {"zizaru.logX2026-06-01", false},
      {"xzizaru.log.2026-06-01", false}, {"zizaru.log.2026/06/01", false},
  };
  for (const auto& [name, dated] : rows) EXPECT_EQ(dated_file_day(name, "zizaru.log").has_value(), dated) << name;
  EXPECT_EQ(dated_file_day("zizaru.log.2026-06-01", "zizaru.log"), sys_days{year{2026} / 6 / 1});
}

// Nine dated files and some that only look like log files, in the log directory.
std::string may_day(int day) { return "zizaru.log." + utc_date(sys_days{year{2026} / 5 / day}); }

void fill_retention_dir(const TempDir& dir) {
  for (int d = 1; d <= 9; ++d) write_file(dir / may_day(d), "old\n");
  for (const char* other : {"zizaru.log.bak", "zizaru.log", "notes.txt"}) write_file(dir / other, "mine\n");
  // Neither a directory nor a link counts, even with a dated name.
  std::filesystem::create_directory(dir / "zizaru.log.2026-04-01");
  std::filesystem::create_symlink(dir / "notes.txt", dir / "zizaru.log.2026-04-02");
}

// What the directory should hold after a start: the entries that retention leaves alone, the
// current day's file, which the start itself creates, and the listed days of May.
std::set<std::string> retained(std::initializer_list<int> kept_days) {
  std::set<std::string> out{"zizaru.log.bak",        "zizaru.log",           "notes.txt",
                            "zizaru.log.2026-04-01", "zizaru.log.2026-04-02", "zizaru.log.2026-06-01"};
  for (int d : kept_days) out.insert(may_day(d));
  return out;
}

TEST_F(Logging, RetentionOrdersByCreationTimeWhereReported) {
  fill_retention_dir(dir_);
  // Creation times run against the dates: the files dated 7, 8 and 9 are the oldest.
  for (int d = 1; d <= 9; ++d) fs_.creation_times[may_day(d)] = kJune1 - hours{d};
  EXPECT_TRUE(build_pipeline(setup()).guard);
  // Retention thins the dated files to six before the day's file is opened, which makes seven.
  // Ordered by creation, 9, 8 and 7 go.
  EXPECT_EQ(names_in(dir_.path()), retained({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(warnings_.get(), "");
}

TEST_F(Logging, RetentionOrdersByTheNameDateWithoutCreationTimes) {
  fill_retention_dir(dir_);
  fs_.hide_creation_times = true;
  EXPECT_TRUE(build_pipeline(setup()).guard);
  EXPECT_EQ(names_in(dir_.path()), retained({4, 5, 6, 7, 8, 9}));
  // A second start on the same day counts today's file too, so one more goes.
  EXPECT_TRUE(build_pipeline(setup()).guard);
  // This time 4 to 9 and June 1 are seven before thinning; 4 has the oldest date and goes, and the
  // day's file is reopened, not added.
  EXPECT_EQ(names_in(dir_.path()), retained({5, 6, 7, 8, 9}));
}

TEST_F(Logging, SetUpAndRetentionTexts) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&, FaultyFs&)> prepare;
    std::string path;  // relative to the temp dir
    // A function, since the messages contain the temp dir's path, which is known only at run time.
    std::function<std::string(const TempDir&)> expected;
    bool guard;
    std::size_t dated_left;  // dated files in the log dir afterwards
  };
  const auto dated = may_day;
  const auto nine_files = [dated](const std::filesystem::path& d) {
    for (int i = 1; i <= 9; ++i) write_file(d / dated(i));
  };
  const Row rows[] = {
      {"a directory holds the day's file name",
       [](const TempDir& t, FaultyFs&) { std::filesystem::create_directory(t / "zizaru.log.2026-06-01"); },
       "zizaru.log",
       [](const TempDir& t) {
         return "warning: could not open log file at \"" + (t / "zizaru.log").string() +
                "\": failed to create log file: Is a directory\n";
       },
       false, 0},
      {"the log dir is blocked by a regular file", [](const TempDir& t, FaultyFs&) { write_file(t / "blocker"); },
       "blocker/zizaru.log",
       [](const TempDir& t) {
         const std::string d = (t / "blocker").string();
         // A failure does not stop the steps after it: creating the directory, listing it for
         // retention and opening the file each report on their own, in that order.
         return "warning: could not create log dir \"" + d + "\": Not a directory\n" +
                "Error reading the log directory/files: Not a directory\n" +
                "warning: could not open log file at \"" + d + "/zizaru.log\": failed to create log directory: Not a directory\n";
       },
       false, 0},
      {"creating the log dir fails (injected)",
       [](const TempDir&, FaultyFs& fs) { fs.create_error = std::make_error_code(std::errc::permission_denied); },
       "sub/zizaru.log",
       [](const TempDir& t) {
         const std::string d = (t / "sub").string();
         return "warning: could not create log dir \"" + d + "\": Permission denied\n" +
                "Error reading the log directory/files: No such file or directory\n" +
                "warning: could not open log file at \"" + d + "/zizaru.log\": failed to create log directory: Permission denied\n";
       },
       false, 0},
      {"the log dir cannot be listed",
       [nine_files](const TempDir& t, FaultyFs& fs) {
         nine_files(t.path());
         // Without a listing nothing is deleted: the nine old files stay, the new one makes ten,
         // and logging to the file still starts.
         fs.list_error = std::make_error_code(std::errc::permission_denied);
       },
       "zizaru.log", [](const TempDir&) { return std::string("Error reading the log directory/files: Permission denied\n"); },
       true, 10},
      {"an old file cannot be deleted",
       [nine_files, dated](const TempDir& t, FaultyFs& fs) {
         nine_files(t.path());
         // With the dates deciding, 1, 2 and 3 are due. The refusal for 2 does not spare 3.
         fs.hide_creation_times = true;
         fs.remove_errors[dated(2)] = std::make_error_code(std::errc::operation_not_permitted);
       },
       "zizaru.log",
       [dated](const TempDir& t) {
         return "Failed to remove old log file " + (t / dated(2)).string() + ": Operation not permitted\n";
       },
       true, 8},  // 1 and 3 deleted, 2 kept, 4-9 and today's remain
  };
  for (const auto& row : rows) {
    // dir, fs and warnings are declared before built and so destroyed after it: the pipeline is
    // given fs by pointer and writes into dir until its guard is gone.
    TempDir dir;
    FaultyFs fs;
    row.prepare(dir, fs);
    Collected warnings;
    LogSetup s = setup();
    s.log_file = dir / row.path;
    s.fs = &fs;
    s.warn = warnings.sink();
    auto built = build_pipeline(std::move(s));
    EXPECT_EQ(warnings.get(), row.expected(dir)) << row.name;
    EXPECT_EQ(built.guard.has_value(), row.guard) << row.name;
    // The pipeline exists even without a file; only the guard tells whether one was opened.
    ASSERT_TRUE(built.pipeline) << row.name;
    std::size_t dated_left = 0;
    for (const auto& n : names_in(dir.path())) dated_left += dated_file_day(n, "zizaru.log") ? 1 : 0;
    if (row.guard) {
      EXPECT_EQ(dated_left, row.dated_left) << row.name;
    }
  }
}

TEST_F(Logging, FailedFileLeavesConsoleLoggingAndEmptyFilterStillWarns) {
  TempDir& dir = dir_;
  // A directory under the day's name makes opening the file fail.
  std::filesystem::create_directory(dir / "zizaru.log.2026-06-01");
  const std::filesystem::path console_path = dir / "stderr";
  const int console_fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(console_fd, 0);
  const auto start = [&](const char* filter, Collected& warnings) {
    LogSetup s = setup("zizaru.log", filter);
    s.console_fd = console_fd;
    s.warn = warnings.sink();
    return build_pipeline(std::move(s));
  };

  Collected loud_warnings;
  auto loud = start("info", loud_warnings);
  EXPECT_FALSE(loud.guard);
  EXPECT_TRUE(loud.pipeline->emit(Level::kInfo, "tavrel_zizaru", "still on stderr", {}));

  Collected silent_warnings;
  auto silent = start("", silent_warnings);
  // An empty filter drops even errors, but the set-up warning goes through warn, which the filter
  // does not govern.
  EXPECT_FALSE(silent.pipeline->emit(Level::kError, "tavrel_zizaru", "never written", {}));
  EXPECT_NE(silent_warnings.get().find("warning: could not open log file at"), std::string::npos);
  ::close(console_fd);

  const std::string console = read_file(console_path);
  EXPECT_NE(console.find("tavrel_zizaru: still on stderr"), std::string::npos);
  EXPECT_EQ(console.find("never written"), std::string::npos);
}

TEST_F(Logging, EmptyFilterWritesNothingToTheFile) {
  auto built = build_pipeline(setup("zizaru.log", ""));
  ASSERT_TRUE(built.guard);
  EXPECT_FALSE(built.pipeline->emit(Level::kError, "tavrel_zizaru", "never written", {}));
  // The drop flushes first, so an empty file means that nothing was written, not that a line is
  // still queued.
  built.guard.reset();
  EXPECT_EQ(day_file("2026-06-01"), "");
}

TEST_F(Logging, FileOutputChangesFileAtMidnightUtc) {
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  writer->submit("before\n");
  // The clock must not move before this line is in the file: the writer could otherwise reach it
  // on the new day and put it in the wrong file.
  ASSERT_TRUE(eventually([&] { return day_file("2026-06-01") == "before\n"; }));
  // The fixture's clock stands just before midnight, so one second changes the day.
  clock_.advance(seconds{1});
  writer->submit("after\n");
  built.guard.reset();
  EXPECT_EQ(day_file("2026-06-01"), "before\n");
  EXPECT_EQ(day_file("2026-06-02"), "after\n");
  EXPECT_EQ(warnings_.get(), "");
}

TEST_F(Logging, FileOutputKeepsTheOldFileWhenTheNewOneCannotBeCreated) {
  // The next day's name is taken by a directory, so the change of file fails and the writer stays
  // with the old one.
  std::filesystem::create_directory(dir_ / "zizaru.log.2026-06-02");
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  writer->submit("before\n");
  ASSERT_TRUE(eventually([&] { return day_file("2026-06-01") == "before\n"; }));
  clock_.advance(seconds{1});
  writer->submit("after\n");
  ASSERT_TRUE(eventually([&] { return day_file("2026-06-01") == "before\nafter\n"; }));
  clock_.advance(hours{1});  // no second attempt before the next change of day
  writer->submit("later\n");
  built.guard.reset();
  EXPECT_EQ(day_file("2026-06-01"), "before\nafter\nlater\n");
  EXPECT_EQ(warnings_.get(), "Couldn't create writer for logs: failed to create log file: Is a directory\n");
}

TEST_F(Logging, FileOutputRestartOnTheSameDayAppends) {
  for (const char* line : {"first run\n", "second run\n"}) {
    // The guard goes at the end of each pass and flushes, so the second start finds the first line
    // already in the file and must append to it.
    auto built = build_pipeline(setup());
    ASSERT_TRUE(built.guard);
    built.guard->writer()->submit(line);
  }
  EXPECT_EQ(day_file("2026-06-01"), "first run\nsecond run\n");
}

TEST_F(Logging, FileOutputEightProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50'000;
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([writer, t] {
      for (int i = 0; i < kLines; ++i) writer->submit(std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(built.guard->writer()->shutdown());

  const std::string text = day_file("2026-06-01");
  // Lines of different threads may interleave freely, but each thread's numbers must run 0, 1, 2
  // and so on. next holds the number due from each, so a lost, doubled or swapped line fails at
  // once; a missing tail shows only in the total of 400,000.
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    const auto space = line.find(' ');
    const int t = std::stoi(line.substr(0, space));
    ASSERT_EQ(std::stoi(line.substr(space + 1)), next[t]) << "thread " << t;
    ++next[t];
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads} * kLines);
}

// The queue keeps lines in blocks of 64 KiB, a longer line in a block of its own: lines on either
// side of that size, between short ones, reach the file whole and in order.
TEST_F(Logging, FileOutputLinesAroundTheBlockSizeArriveWhole) {
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  const std::size_t sizes[] = {10, 65'519, 65'520, 65'521, 10, 65'536, 65'537, 200'000, 3, 65'500, 65'500, 10};
  std::string expected;
  char fill = 'a';
  for (const std::size_t size : sizes) {
    // The sizes include the line feed. Each of the twelve lines has its own letter, a to l, so
    // swapped or torn lines change the text.
    std::string line(size - 1, fill);
    line += '\n';
    fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    writer->submit(line);
    expected += line;
  }
  ASSERT_TRUE(writer->shutdown());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of over 600 KB.
  EXPECT_TRUE(day_file("2026-06-01") == expected);
}

TEST_F(Logging, FileOutputFullQueueBlocksTheProducer) {
  fs_.gate = std::make_shared<WriteGate>();
  auto built = build_pipeline(setup());
  FileWriter* writer = built.guard->writer();
  writer->submit("held by the writer\n");
  // The writer must have taken the first line out of the queue before the loop fills it. Were it
  // still queued, the loop's last submit would find no room and block this thread, the one that
  // has to open the gate.
  ASSERT_TRUE(fs_.gate->wait_blocked());
  for (std::size_t i = 0; i < kLogQueueCapacity; ++i) writer->submit("queued\n");
  auto blocked = std::async(std::launch::async, [writer] { writer->submit("one too many\n"); });
  EXPECT_EQ(blocked.wait_for(milliseconds{50}), std::future_status::timeout);
  fs_.gate->open();
  EXPECT_EQ(blocked.wait_for(milliseconds{30000}), std::future_status::ready);
  ASSERT_TRUE(writer->shutdown());
  const std::string text = day_file("2026-06-01");
  EXPECT_TRUE(text.ends_with("queued\none too many\n"));
  // The queued lines, the one held at the gate and the one that waited for room.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), kLogQueueCapacity + 2);
}

TEST_F(Logging, FileOutputGuardDropIsBoundedWhenTheSinkStalls) {
  const FlushBounds defaults;
  EXPECT_EQ(defaults.queue_stop, milliseconds{100});
  EXPECT_EQ(defaults.wait, milliseconds{1000});

  // The first bound limits how long the stop may wait for room in the queue, the second how long
  // the drop then waits for the writer. With room, the stop is queued and the full 200 ms pass;
  // with a full queue the drop gives up after 20 ms and says so.
  const FlushBounds bounds{milliseconds{20}, milliseconds{200}};
  struct Row {
    const char* name;
    bool fill_queue;
    std::string notice;
  };
  const Row rows[] = {
      {"stop queued, never written", false, ""},
      {"stop cannot be queued", true,
       "Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n"},
  };
  for (const auto& row : rows) {
    fs_.gate = std::make_shared<WriteGate>();
    LogSetup s = setup();
    s.bounds = bounds;
    auto built = build_pipeline(std::move(s));
    std::shared_ptr<const Pipeline> pipeline = built.pipeline;
    // Taken from the pipeline, not the guard, because it is used again after the guard is reset.
    FileWriter* writer = pipeline->file();
    writer->submit("held\n");
    ASSERT_TRUE(fs_.gate->wait_blocked());
    if (row.fill_queue) {
      for (std::size_t i = 0; i < kLogQueueCapacity; ++i) writer->submit("queued\n");
    }
    const auto t0 = steady_clock::now();
    built.guard.reset();
    const auto took = steady_clock::now() - t0;
    EXPECT_LT(took, milliseconds{2000}) << row.name;  // the 200 ms bound, not the stalled sink; room for load
    EXPECT_GE(took, row.fill_queue ? milliseconds{20} : milliseconds{200}) << row.name;
    EXPECT_EQ(notices_.get(), row.notice) << row.name;
    // Let the detached thread finish so it does not outlive the temp dir's use. Each call waits
    // only the short bounds above, which a loaded machine can outlast: a few calls, not one.
    fs_.gate->open();
    bool finished = false;
    for (int call = 0; call < 100 && !finished; ++call) finished = writer->shutdown();
    EXPECT_TRUE(finished) << row.name;
    // The next row compares all collected notices, and the shutdown calls above may have added
    // some.
    notices_.text.clear();
  }
}

// Runs in a child, which installs its own process-wide pipeline: the explicit exit must not lose
// the line that explains it, though the guard is still held. The child is a fresh run of this
// program (a fork of this one would copy it with other threads' locks held) and writes into this
// run's directory, which it is told through the environment.
TEST_F(Logging, ExitProcessFlushesTheFileBeforeExiting) {
  constexpr const char* kDirVariable = "TAVREL_EXIT_TEST_DIR";
  const char* inherited = std::getenv(kDirVariable);
  const std::filesystem::path dir = inherited != nullptr ? std::filesystem::path(inherited) : dir_.path();
  // Set before the child starts, so that it inherits the variable. The child runs this test from
  // the top, finds it and logs into the parent's directory; the parent finds it unset and uses its
  // own.
  if (inherited == nullptr) ::setenv(kDirVariable, dir.c_str(), 1);
  const auto path = dir / "zizaru.log";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 shows that the child got as far as exit_process; 9 would mean that the first
  // init_logging gave no guard or the second gave one. The thousand filler lines go ahead of the
  // error line, so the exit has to flush them too.
  EXPECT_EXIT(
      {
        std::filesystem::remove(dir_.path());  // the child's own directory, unused
        ::setenv("TAVREL_LOG", "info", 1);
        auto guard = init_logging(path);
        if (!guard || init_logging(dir / "other.log")) ::_exit(9);  // only the first call installs
        for (int i = 0; i < 1000; ++i) info("tavrel_zizaru", "filler", {{"i", i}});
        error("tavrel_zizaru", "start failed", {{"error", "lock held"}});
        exit_process(3);
      },
      ::testing::ExitedWithCode(3), "start failed");
  // Restored so that later tests keep the style chosen for the run.
  GTEST_FLAG_SET(death_test_style, style);
  ::unsetenv(kDirVariable);
  const std::string file = read_file(dir / ("zizaru.log." + utc_date(std::chrono::system_clock::now())));
  EXPECT_TRUE(file.ends_with("ERROR tavrel_zizaru: start failed error=lock held\n")) << file;
  // The refused second call must not have created a file either.
  EXPECT_FALSE(std::filesystem::exists(dir / ("other.log." + utc_date(std::chrono::system_clock::now()))));
}

}  // namespace
}  // namespace tavrel::base::log
