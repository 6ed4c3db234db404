#pragma once
// Installing the process-wide logging pipeline.

#include "base/log/file_writer.hpp"
#include "base/log/filter.hpp"
#include "base/log/pipeline.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tavrel::base::log {

// Installs the process-wide pipeline: the filter from TAVREL_LOG, standard error (coloured only
// when it is a terminal and NO_COLOR is unset or empty) and, when `log_file` is given, the daily
// file derived from it. Set-up
// problems are reported on standard error whatever the filter says; when the day's file cannot be
// opened, logging goes on to standard error alone and no guard is returned. The caller keeps the
// guard until it returns normally.
//
// Only the first call installs anything; later calls change nothing and return no guard.
// Throws std::system_error when the writer thread cannot be started.
std::optional<LogFlushGuard> init_logging(std::optional<std::filesystem::path> log_file);

// Everything init_logging takes from the process, so that tests can build a pipeline aside.
struct LogSetup {
  std::optional<std::filesystem::path> log_file;
  Filter filter = Filter::default_filter();
  bool colour = false;
  int console_fd = 2;
  LogFs* fs = nullptr;                            // default: real_log_fs()
  std::function<SystemTime()> now;                // default: the system clock
  WarnFn warn;                                    // default: standard error
  std::function<void(std::string_view)> notice;   // default: standard output
  FlushBounds bounds;
};

struct BuiltPipeline {
  std::shared_ptr<const Pipeline> pipeline;
  std::optional<LogFlushGuard> guard;
};

// Runs the set-up without installing the result.
BuiltPipeline build_pipeline(LogSetup setup);

// Drains the installed file writer, bounded as the guard's drop is; nothing when there is none.
void flush_installed_writer();

}  // namespace tavrel::base::log
