#pragma once
// A logging pipeline: the filter, the console output and, optionally, the file output.
// The process-wide one is installed once by init_logging and lives until the process ends.
//
// A Pipeline is immutable once built; write() is safe from any thread.

#include "base/log/console.hpp"
#include "base/log/filter.hpp"
#include "base/log/format.hpp"

#include <memory>
#include <optional>

namespace tavrel::base::log {

class FileWriter;

class Pipeline {
 public:
  Pipeline(Filter filter, std::optional<ConsoleSink> console, std::shared_ptr<FileWriter> file);
  ~Pipeline();

  const Filter& filter() const { return filter_; }
  FileWriter* file() const { return file_.get(); }
  // Writes an event the filter has admitted to every output.
  void write(const EventView& event) const;
  // Filters, stamps with the current time and writes; returns whether the event was admitted.
  bool emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;

 private:
  const Filter filter_;
  const std::optional<ConsoleSink> console_;
  const std::shared_ptr<FileWriter> file_;
};

// Installs `pipeline` as the process-wide one unless one is installed already; returns whether
// it was installed. The pipeline is never removed.
bool install_pipeline(std::shared_ptr<const Pipeline> pipeline);
// The process-wide pipeline, or nullptr before init_logging.
const Pipeline* installed_pipeline();

}  // namespace tavrel::base::log
