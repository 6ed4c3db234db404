#include "base/log/pipeline.hpp"

#include "base/log/file_writer.hpp"
#include "base/log/no_destructor.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace tavrel::base::log {
namespace {

std::atomic<const Pipeline*> g_pipeline{nullptr};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Pipeline> pipeline;  // guarded by mutex; never reset
};

Installed& installed() {
  // Never destroyed: threads may log while static destructors run.
  static NoDestructor<Installed> i;
  return i.get();
}

}  // namespace

Pipeline::Pipeline(Filter filter, std::optional<ConsoleSink> console, std::shared_ptr<FileWriter> file)
    : filter_(std::move(filter)), console_(console), file_(std::move(file)) {}

Pipeline::~Pipeline() = default;

void Pipeline::write(const EventView& event) const {
  // Formatting dominates the cost of an event: one buffer per thread for the console, the file's
  // line rendered straight into its queue, and no line rendered twice.
  thread_local std::string plain_scratch;
  thread_local std::string coloured_scratch;
  if (console_ && !console_->colour()) {
    // Both outputs take the same line: rendered once.
    const std::string_view plain = render_line(plain_scratch, event, false);
    console_->write(plain);
    if (file_) file_->submit(plain);
    return;
  }
  if (console_) console_->write(render_line(coloured_scratch, event, true));
  if (file_) file_->submit(event);
}

bool Pipeline::emit(Level level, std::string_view target, std::string_view message,
                    std::span<const Field> fields) const {
  if (!filter_.may_admit(level) || !filter_.admits(level, target)) return false;
  write(EventView{std::chrono::system_clock::now(), level, target, message, fields});
  return true;
}

bool install_pipeline(std::shared_ptr<const Pipeline> pipeline) {
  Installed& i = installed();
  const std::lock_guard lock(i.mutex);
  if (i.pipeline) return false;
  i.pipeline = std::move(pipeline);
  g_pipeline.store(i.pipeline.get(), std::memory_order_release);
  return true;
}

const Pipeline* installed_pipeline() { return g_pipeline.load(std::memory_order_acquire); }

}  // namespace tavrel::base::log
