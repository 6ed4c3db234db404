/*
 * Builds a logging pipeline from a filter, a console sink and an optional file writer, then
 * publishes it at most once per process. A file that cannot be opened costs only the file output,
 * since the pipeline is still built with a null writer and no guard.
 */
#include "base/log/init.hpp"

#include "base/log/console.hpp"
#include "base/log/format.hpp"
#include "base/log/log_path.hpp"

#include <fmt/format.h>

namespace tavrel::base::log {
namespace {

std::string quoted(const std::filesystem::path& p) {
  std::string out;
  append_quoted(out, p.native());
  return out;
}

}  // namespace

BuiltPipeline build_pipeline(LogSetup setup) {
  // Filled in first because the failure paths below call it, and calling an empty std::function
  // throws.
  if (!setup.warn) setup.warn = write_stderr;
  std::shared_ptr<FileWriter> writer;
  if (setup.log_file) {
    const LogPathParts parts = derive_log_path(*setup.log_file);
    LogFs& fs = setup.fs != nullptr ? *setup.fs : real_log_fs();
    // A failure here only warns; the start below is still tried and may add its own warning.
    if (const auto ec = fs.create_directories(parts.dir)) {
      setup.warn(fmt::format("warning: could not create log dir {}: {}\n", quoted(parts.dir), ec.message()));
    }
    auto started = FileWriter::start(FileOutputConfig{parts.dir, parts.prefix, &fs, setup.now, setup.warn,
                                                      setup.notice, setup.bounds, kLogQueueCapacity});
    if (started) {
      writer = std::move(*started);
    } else {
      setup.warn(
          fmt::format("warning: could not open log file at {}: {}\n", quoted(*setup.log_file), started.error()));
    }
  }
  BuiltPipeline built;
  // The writer is not moved, because the guard below needs it too.
  built.pipeline = std::make_shared<const Pipeline>(std::move(setup.filter), ConsoleSink(setup.console_fd, setup.colour),
                                                    writer);
  if (writer) built.guard.emplace(writer);
  return built;
}

std::optional<LogFlushGuard> init_logging(std::optional<std::filesystem::path> log_file) {
  // Spares a late call from opening files; install_pipeline still settles a race between two first
  // calls.
  if (installed_pipeline() != nullptr) return std::nullopt;
  LogSetup setup;
  setup.log_file = std::move(log_file);
  setup.filter = Filter::from_environment();
  setup.colour = colour_for_console(setup.console_fd);
  BuiltPipeline built = build_pipeline(std::move(setup));
  if (!install_pipeline(built.pipeline)) return std::nullopt;  // another thread won the race
  return std::move(built.guard);
}

void flush_installed_writer() {
  const Pipeline* p = installed_pipeline();
  // A pipeline without a log file has a null writer.
  if (p != nullptr && p->file() != nullptr) p->file()->shutdown();
}

}  // namespace tavrel::base::log
