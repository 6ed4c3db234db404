#include "base/log/file_writer.hpp"

#include "base/log/console.hpp"
#include "base/log/log_path.hpp"

#include <fmt/format.h>

#include <condition_variable>

namespace tavrel::base::log {
namespace {

Expected<std::unique_ptr<LogFile>, std::string> open_day_file(LogFs& fs, const std::filesystem::path& dir,
                                                              const std::string& prefix, SystemTime now) {
  const std::filesystem::path file = dir / (prefix + "." + utc_date(now));
  auto opened = fs.open_append(file);
  if (opened) return std::move(*opened);
  // Whatever the first failure was, a missing directory is the one that can be mended.
  if (const auto ec = fs.create_directories(file.parent_path())) {
    return unexpected("failed to create log directory: " + ec.message());
  }
  opened = fs.open_append(file);
  if (opened) return std::move(*opened);
  return unexpected("failed to create log file: " + opened.error().message());
}

}  // namespace

struct FileWriter::State {
  explicit State(FileOutputConfig c) : config(std::move(c)) {}

  const FileOutputConfig config;

  // Owned by the writer thread once it runs.
  std::unique_ptr<LogFile> file;
  SystemTime next_change{};

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::condition_variable finished;
  std::string pending;             // guarded by mutex: queued lines, back to back
  std::size_t pending_lines = 0;   // guarded by mutex
  std::size_t full_waiters = 0;    // guarded by mutex
  bool stop_requested = false;     // guarded by mutex
  bool done = false;               // guarded by mutex

  // Writer thread: the first batch at or after 00:00 UTC changes the file.
  void maybe_rotate() {
    const SystemTime now = config.now();
    if (now < next_change) return;
    next_change = SystemTime{utc_day(now) + std::chrono::days{1}};
    retention_pass(*config.fs, config.dir, config.prefix, config.warn);
    auto opened = open_day_file(*config.fs, config.dir, config.prefix, now);
    if (!opened) {
      // Keep the previous file until the next change of day.
      config.warn(fmt::format("Couldn't create writer for logs: {}\n", opened.error()));
      return;
    }
    file = std::move(*opened);
  }

  static void run(std::shared_ptr<State> self) {
    State& s = *self;
    std::string batch;
    for (;;) {
      bool stop;
      {
        std::unique_lock lock(s.mutex);
        s.not_empty.wait(lock, [&] { return s.pending_lines > 0 || s.stop_requested; });
        batch.swap(s.pending);
        s.pending_lines = 0;
        stop = s.stop_requested;
        if (s.full_waiters > 0) s.not_full.notify_all();
      }
      if (!batch.empty()) {
        s.maybe_rotate();
        // A failing write has nowhere to be reported but the file itself; the lines are lost.
        (void)s.file->write(batch);
        batch.clear();
      }
      if (stop) {
        const std::lock_guard lock(s.mutex);
        s.done = true;
        s.finished.notify_all();
        return;
      }
    }
  }
};

FileWriter::FileWriter(Key, std::shared_ptr<State> state) : state_(std::move(state)) {}

Expected<std::shared_ptr<FileWriter>, std::string> FileWriter::start(FileOutputConfig config) {
  if (config.fs == nullptr) config.fs = &real_log_fs();
  if (!config.now) config.now = [] { return std::chrono::system_clock::now(); };
  if (!config.warn) config.warn = write_stderr;
  if (!config.notice) config.notice = write_stdout;

  const SystemTime now = config.now();
  retention_pass(*config.fs, config.dir, config.prefix, config.warn);
  auto opened = open_day_file(*config.fs, config.dir, config.prefix, now);
  if (!opened) return unexpected(std::move(opened).error());

  auto state = std::make_shared<State>(std::move(config));
  state->file = std::move(*opened);
  state->next_change = SystemTime{utc_day(now) + std::chrono::days{1}};
  auto writer = std::make_shared<FileWriter>(Key{}, state);
  writer->thread_ = std::thread(&State::run, std::move(state));
  return writer;
}

FileWriter::~FileWriter() {
  bool needed;
  {
    const std::lock_guard lock(thread_mutex_);
    needed = thread_.joinable();
  }
  if (needed) shutdown();
}

const FlushBounds& FileWriter::bounds() const { return state_->config.bounds; }

void FileWriter::submit(std::string_view line) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.pending_lines >= s.config.capacity) {
    ++s.full_waiters;
    s.not_full.wait(lock, [&] { return s.pending_lines < s.config.capacity || s.stop_requested; });
    --s.full_waiters;
  }
  if (s.stop_requested) return;
  const bool was_empty = s.pending_lines == 0;
  s.pending.append(line);
  ++s.pending_lines;
  lock.unlock();
  // The writer sleeps only on an empty queue, so only the first line needs to wake it.
  if (was_empty) s.not_empty.notify_one();
}

bool FileWriter::shutdown() {
  State& s = *state_;
  bool written = false;
  {
    std::unique_lock lock(s.mutex);
    if (!s.stop_requested) {
      ++s.full_waiters;
      const bool room =
          s.not_full.wait_for(lock, s.config.bounds.queue_stop, [&] { return s.pending_lines < s.config.capacity; });
      --s.full_waiters;
      if (room) {
        s.stop_requested = true;
        s.not_empty.notify_one();
        s.not_full.notify_all();  // producers waiting for room now drop their lines
      }
    }
    if (s.stop_requested) {
      written = s.finished.wait_for(lock, s.config.bounds.wait, [&] { return s.done; });
    } else {
      lock.unlock();
      s.config.notice("Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n");
    }
  }
  // The thread is never joined: a stalled disk must not hold the process.
  const std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.detach();
  return written;
}

}  // namespace tavrel::base::log
