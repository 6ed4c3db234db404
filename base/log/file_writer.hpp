#pragma once
// The file output: a bounded queue of formatted lines drained by one writer thread, which appends
// them to D/N.YYYY-MM-DD, rolls to a new file at 00:00 UTC and runs retention itself.
//
// submit() is safe from any thread; it waits while the queue holds `capacity` lines (back-pressure
// rather than loss). Only the writer thread touches the file.

#include "base/expected.hpp"
#include "base/log/log_fs.hpp"
#include "base/log/retention.hpp"
#include "base/time.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::base::log {

struct EventView;

inline constexpr std::size_t kLogQueueCapacity = 100'000;

// How long shutting the writer down may take: at most `queue_stop` for the stop request to enter
// a full queue, then at most `wait` for the thread to write what was queued before it.
struct FlushBounds {
  std::chrono::milliseconds queue_stop{100};
  std::chrono::milliseconds wait{1000};
};

struct FileOutputConfig {
  std::filesystem::path dir;
  std::string prefix;
  LogFs* fs = nullptr;                                 // default: real_log_fs()
  std::function<SystemTime()> now;                     // default: the system clock
  WarnFn warn;                                         // default: standard error
  std::function<void(std::string_view)> notice;        // default: standard output
  FlushBounds bounds;
  std::size_t capacity = kLogQueueCapacity;
  // Orders lines across threads: nanoseconds of a clock that never goes back and reads the same
  // on every core. Default: the monotonic clock. Tests set a coarse one.
  std::uint64_t (*ordering_clock)() = nullptr;
};

class FileWriter {
 public:
  // Runs a retention pass, opens the day's file, then starts the writer thread. When the file
  // cannot be opened, returns the reason ("failed to create log file: Is a directory") and starts
  // nothing. Throws std::system_error when the thread cannot be started.
  static Expected<std::shared_ptr<FileWriter>, std::string> start(FileOutputConfig config);

  // Shuts down as LogFlushGuard does, if nobody did.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues one whole line (ending in '\n'). Dropped once the stop request is queued.
  void submit(std::string_view line);
  // Queues the event's line as the file shows it (format_line without colour), rendered in place.
  void submit(const EventView& event);

  // Queues the stop request behind every line already queued (waiting at most bounds.queue_stop),
  // then waits at most bounds.wait for the thread to finish, then detaches it. When the request
  // cannot be queued, prints "Failed to send shutdown signal to logging worker. Error: ..." on
  // standard output. Later calls only wait again. Returns whether every queued line was written.
  bool shutdown();

  const FlushBounds& bounds() const;

  struct State;
  // Only start() can make the key.
  class Key {
    friend class FileWriter;
    Key() = default;
  };
  FileWriter(Key, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;
  std::thread thread_;  // guarded by thread_mutex_
};

// Held by the process entry while a file is written; dropping it drains the writer (bounded).
class LogFlushGuard {
 public:
  explicit LogFlushGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  ~LogFlushGuard() { release(); }
  LogFlushGuard(LogFlushGuard&& other) noexcept = default;
  LogFlushGuard& operator=(LogFlushGuard&& other) noexcept {
    if (this != &other) {
      release();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }
  LogFlushGuard(const LogFlushGuard&) = delete;
  LogFlushGuard& operator=(const LogFlushGuard&) = delete;

  FileWriter* writer() const { return writer_.get(); }

 private:
  void release() {
    if (writer_) writer_->shutdown();
    writer_.reset();
  }
  std::shared_ptr<FileWriter> writer_;
};

}  // namespace tavrel::base::log
