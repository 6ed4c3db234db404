#pragma once
// Helpers for the logging tests: a temporary directory, file reading, and a file system that
// fails or stalls on request around the real one.

#include <gtest/gtest.h>

#include "base/log/init.hpp"
#include "base/log/log_fs.hpp"
#include "base/time.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace tavrel::base::log::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavrel-log-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view text = "") {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Polls `done` until it holds or `limit` passes; for waiting on the real writer thread.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds{1000}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  return true;
}

// A gate that stalls every write to the files it hands out until it is opened.
class WriteGate {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until a write is held at the gate.
  bool wait_blocked(std::chrono::milliseconds limit = std::chrono::milliseconds{30000}) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return blocked_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int blocked_ = 0;
};

// The real file system with failures, creation times and stalls injected by name.
class FaultyFs final : public LogFs {
 public:
  std::error_code create_error;
  std::error_code list_error;
  std::map<std::string, std::error_code> remove_errors;  // by file name
  bool hide_creation_times = false;
  std::map<std::string, SystemTime> creation_times;  // by file name, in place of the real ones
  std::shared_ptr<WriteGate> gate;                  // stall writes when set

  std::error_code create_directories(const std::filesystem::path& dir) override {
    if (create_error) return create_error;
    return real_log_fs().create_directories(dir);
  }
  Expected<std::vector<DirEntry>, std::error_code> list(const std::filesystem::path& dir) override {
    if (list_error) return unexpected(list_error);
    auto entries = real_log_fs().list(dir);
    if (!entries) return entries;
    for (auto& e : *entries) {
      if (hide_creation_times) e.created.reset();
      if (const auto it = creation_times.find(e.name); it != creation_times.end()) e.created = it->second;
    }
    return entries;
  }
  std::error_code remove(const std::filesystem::path& file) override {
    if (const auto it = remove_errors.find(file.filename().string()); it != remove_errors.end()) return it->second;
    return real_log_fs().remove(file);
  }
  Expected<std::unique_ptr<LogFile>, std::error_code> open_append(const std::filesystem::path& file) override {
    auto opened = real_log_fs().open_append(file);
    if (!opened || !gate) return opened;
    return std::unique_ptr<LogFile>(std::make_unique<GatedFile>(std::move(*opened), gate));
  }

 private:
  class GatedFile final : public LogFile {
   public:
    GatedFile(std::unique_ptr<LogFile> inner, std::shared_ptr<WriteGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    std::error_code write(std::string_view data) override {
      gate_->pass();
      return inner_->write(data);
    }

   private:
    std::unique_ptr<LogFile> inner_;
    std::shared_ptr<WriteGate> gate_;
  };
};

// Collects the set-up warnings in place of standard error.
struct Collected {
  std::mutex mutex;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      const std::lock_guard lock(mutex);
      text += s;
    };
  }
  std::string get() {
    const std::lock_guard lock(mutex);
    return text;
  }
};

// The one fixture of every Logging case: a temp dir for the files, a file system that fails on
// request, a manual wall clock standing one second before midnight UTC, and collected warnings.
class Logging : public ::testing::Test {
 protected:
  LogSetup setup(std::string_view relative_path = "zizaru.log", const char* filter = "info") {
    LogSetup s;
    s.log_file = dir_ / relative_path;
    s.filter = Filter::from_variable(filter);
    s.console_fd = -1;
    s.fs = &fs_;
    s.now = [this] { return clock_.system_now(); };
    s.warn = warnings_.sink();
    s.notice = notices_.sink();
    return s;
  }
  std::string day_file(std::string_view date) const {
    return read_file(dir_ / ("zizaru.log." + std::string(date)));
  }

  TempDir dir_;
  FaultyFs fs_;
  ManualClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours{23} +
                     std::chrono::minutes{59} + std::chrono::seconds{59}};
  Collected warnings_;
  Collected notices_;
};

}  // namespace tavrel::base::log::testing
