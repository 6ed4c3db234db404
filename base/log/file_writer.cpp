#include "base/log/file_writer.hpp"

#include "base/log/console.hpp"
#include "base/log/log_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

// The queue is split into shards so that producers on different threads do not fight over one
// lock and one buffer: with a single mutex every line moved the lock and the buffer's tail between
// cores, and eight producers spent most of their time asleep on it. A thread always uses the same
// shard, so its own lines stay in order. Across threads, each line takes a number from one counter
// inside its shard's lock, and the writer puts every batch back into that order, so a line logged
// after another (on the same thread or after a hand-off between threads) is written after it.
// The writer and the stop request take every shard's lock at once, which makes their view a single
// point in the queue's history: every numbered line below the counter is in its shard.
//
// A shard keeps its text in blocks that never move or grow: a line goes at the end of the shard's
// last block, or starts a new one. The writer gives the blocks it has written back to a pool that
// the shards take from. Text grown in place was copied on every growth into memory the process had
// never touched, and under a burst that page-faulting copy was most of a producer's time.
struct FileWriter::State {
  explicit State(FileOutputConfig c) : config(std::move(c)), shards(shard_count()) {}

  struct Line {
    std::uint64_t seq;
    const char* text;  // in one of its shard's blocks
    std::size_t size;
  };
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<Block> blocks;  // guarded by mutex: filled in turn, the last one being filled
    std::vector<Line> lines;    // guarded by mutex: ascending seq
    std::size_t room = 0;       // guarded by mutex: queue room taken from `queued`, not yet used
  };
  // Room is taken from the shared count this many lines at a time, so that producers rarely
  // touch it; the writer takes unused room back on every pass.
  static constexpr std::size_t kRoomChunk = 64;
  static constexpr std::size_t kWriteChunk = 64 * 1024;
  // A block holds hundreds of usual lines; a longer line gets a block of its own size.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // Empty blocks kept for reuse at most: enough for a burst's worth of lines in flight, and what
  // stays allocated once it is over.
  static constexpr std::size_t kPooledBlocks = 256;

  static std::size_t shard_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 8, 64);
  }

  Shard& shard_for_this_thread() {
    static std::atomic<std::size_t> next_thread{0};
    thread_local const std::size_t thread_index = next_thread.fetch_add(1, std::memory_order_relaxed);
    return shards[thread_index % shards.size()];
  }

  void lock_all() {
    for (auto& shard : shards) shard.mutex.lock();
  }
  void unlock_all() {
    for (auto& shard : shards) shard.mutex.unlock();
  }

  const FileOutputConfig config;

  // Owned by the writer thread once it runs.
  std::unique_ptr<LogFile> file;
  SystemTime next_change{};

  std::vector<Shard> shards;
  // Set with every shard locked; read under a shard lock or the wake mutex.
  std::atomic<bool> stop_requested{false};
  // Numbers lines in queue order; taken under the lock of the shard that receives the line.
  alignas(64) std::atomic<std::uint64_t> next_seq{0};
  // Lines queued and not yet taken by the writer; never above config.capacity.
  alignas(64) std::atomic<std::size_t> queued{0};
  // Sleep and wake-up of the writer, of producers facing a full queue and of shutdown. Each side
  // announces its sleep in an atomic before checking its condition, and the other side changes
  // the condition before reading the announcement, so no wake-up is missed.
  alignas(64) std::atomic<bool> writer_idle{false};
  std::atomic<std::size_t> full_waiters{0};  // producers waiting for room
  std::atomic<std::size_t> stop_waiters{0};  // the stop request waiting for room
  std::mutex wake_mutex;
  std::condition_variable not_empty;
  // Producers facing a full queue, woken one at a time: the first one awake takes all the free room
  // for its shard, so waking them all sent every other one straight back to sleep, and a small
  // queue under many producers spent its time in wake-ups. A producer that leaves room behind
  // wakes the next.
  std::condition_variable not_full;
  // The stop request's bounded wait, apart from the producers so that no wake meant for it goes to
  // a producer.
  std::condition_variable stop_room;
  std::condition_variable finished;
  bool done = false;  // guarded by wake_mutex
  // Empty blocks of kBlockSize; taken under a shard lock, so this lock is taken inside it.
  std::mutex pool_mutex;
  std::vector<Block> pool;  // guarded by pool_mutex

  // A block with room for `size` more bytes at the end of the shard's text. Called under its lock.
  Block& block_with_room(Shard& shard, std::size_t size) {
    if (!shard.blocks.empty() && shard.blocks.back().capacity - shard.blocks.back().used >= size) {
      return shard.blocks.back();
    }
    if (size <= kBlockSize) {
      const std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        shard.blocks.push_back(std::move(pool.back()));
        pool.pop_back();
        return shard.blocks.back();
      }
    }
    const std::size_t capacity = std::max(size, kBlockSize);
    shard.blocks.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    return shard.blocks.back();
  }

  // Writer thread: keeps the written blocks of the usual size for reuse, up to kPooledBlocks.
  void recycle(std::vector<Block>& blocks) {
    {
      const std::lock_guard lock(pool_mutex);
      for (Block& block : blocks) {
        if (block.capacity != kBlockSize || pool.size() == kPooledBlocks) continue;
        block.used = 0;
        pool.push_back(std::move(block));
      }
    }
    blocks.clear();  // frees the rest outside the lock
  }

  // Takes up to `wanted` lines of room; 0 when the queue is full.
  std::size_t take_room(std::size_t wanted) {
    std::size_t n = queued.load();
    while (n < config.capacity) {
      const std::size_t got = std::min(wanted, config.capacity - n);
      if (queued.compare_exchange_weak(n, n + got)) return got;
    }
    return 0;
  }

  // Waits for the queue to have room or for the stop request. Room seen here may be gone by the
  // time the caller looks again; callers retry.
  void wait_for_room() {
    std::unique_lock lock(wake_mutex);
    ++full_waiters;
    not_full.wait(lock, [&] { return queued.load() < config.capacity || stop_requested.load(); });
    --full_waiters;
  }

  // Waits at most `bound` for the queue to have room, without taking it.
  bool wait_for_room(std::chrono::milliseconds bound) {
    std::unique_lock lock(wake_mutex);
    ++stop_waiters;
    const bool room = stop_room.wait_for(lock, bound, [&] { return queued.load() < config.capacity; });
    --stop_waiters;
    return room;
  }

  // Room has come free: wakes one producer waiting for it, and the stop request.
  void wake_for_room() {
    const bool producer = full_waiters.load() > 0;
    const bool stopper = stop_waiters.load() > 0;
    if (!producer && !stopper) return;
    const std::lock_guard lock(wake_mutex);
    if (producer) not_full.notify_one();
    if (stopper) stop_room.notify_all();
  }

  void wake_writer() {
    if (writer_idle.load() && writer_idle.exchange(false)) {
      const std::lock_guard lock(wake_mutex);
      not_empty.notify_one();
    }
  }

  void release(std::size_t lines) {
    queued.fetch_sub(lines);
    wake_for_room();
  }

  void submit(std::string_view line) {
    Shard& shard = shard_for_this_thread();
    bool waited = false;
    {
      std::unique_lock lock(shard.mutex);
      for (;;) {
        if (stop_requested.load(std::memory_order_relaxed)) return;
        if (shard.room > 0 || (shard.room = take_room(kRoomChunk)) > 0) break;
        // The queue is full: wait for the writer without holding the shard, which it needs.
        lock.unlock();
        wait_for_room();
        waited = true;
        lock.lock();
      }
      --shard.room;
      const std::uint64_t seq = next_seq.fetch_add(1);
      Block& block = block_with_room(shard, line.size());
      char* const at = block.bytes.get() + block.used;
      std::memcpy(at, line.data(), line.size());
      block.used += line.size();
      shard.lines.push_back(Line{seq, at, line.size()});
    }
    wake_writer();
    // Woken for room that was more than this producer took: the next waiting one may have it.
    if (waited && queued.load() < config.capacity) wake_for_room();
  }

  // Queues the stop request behind every line queued so far. False when no room came in time.
  bool request_stop() {
    if (stop_requested.load()) return true;
    if (!wait_for_room(config.bounds.queue_stop)) return stop_requested.load();
    lock_all();
    stop_requested.store(true);
    unlock_all();
    const std::lock_guard lock(wake_mutex);
    not_empty.notify_one();
    not_full.notify_all();  // producers waiting for room now drop their lines
    return true;
  }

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

  // Writer thread: sleeps until a line is numbered past `written` or the stop is requested.
  void wait_for_work(std::uint64_t written) {
    if (next_seq.load() != written || stop_requested.load()) return;
    std::unique_lock lock(wake_mutex);
    for (;;) {
      writer_idle.store(true);
      if (next_seq.load() != written || stop_requested.load()) break;
      not_empty.wait(lock);
    }
    writer_idle.store(false);
  }

  // Writer thread.
  void write(std::string& batch) {
    // A failing write has nowhere to be reported but the file itself; the lines are lost.
    (void)file->write(batch);
    batch.clear();
  }

  static void run(std::shared_ptr<State> self) {
    State& s = *self;
    const std::size_t count = s.shards.size();
    std::vector<std::vector<Block>> blocks(count);
    std::vector<std::vector<Line>> lines(count);
    std::vector<std::string_view> ordered;
    std::string batch;
    std::uint64_t written = 0;  // every line numbered below this has been taken
    for (;;) {
      s.wait_for_work(written);
      s.lock_all();
      const std::uint64_t end = s.next_seq.load(std::memory_order_relaxed);
      const bool stop = s.stop_requested.load(std::memory_order_relaxed);
      std::size_t unused = 0;
      for (std::size_t i = 0; i < count; ++i) {
        blocks[i].swap(s.shards[i].blocks);
        lines[i].swap(s.shards[i].lines);
        unused += std::exchange(s.shards[i].room, 0);
      }
      s.unlock_all();

      // The lines numbered [written, end) are all here, each shard's in ascending order. The room
      // they held is free as soon as they are out of the shards.
      const std::uint64_t first = written;
      const std::size_t taken = static_cast<std::size_t>(end - first);
      written = end;
      if (taken + unused > 0) s.release(taken + unused);
      ordered.resize(taken);
      for (std::size_t i = 0; i < count; ++i) {
        for (const Line& line : lines[i]) ordered[line.seq - first] = std::string_view(line.text, line.size);
      }
      if (taken > 0) s.maybe_rotate();
      // Written in pieces small enough to stay in cache between the copy and the write.
      for (const std::string_view line : ordered) {
        batch.append(line);
        if (batch.size() >= kWriteChunk) s.write(batch);
      }
      if (!batch.empty()) s.write(batch);
      for (std::size_t i = 0; i < count; ++i) {
        s.recycle(blocks[i]);
        lines[i].clear();
      }
      if (stop) {
        const std::lock_guard lock(s.wake_mutex);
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

void FileWriter::submit(std::string_view line) { state_->submit(line); }

bool FileWriter::shutdown() {
  State& s = *state_;
  bool written = false;
  if (s.request_stop()) {
    std::unique_lock lock(s.wake_mutex);
    written = s.finished.wait_for(lock, s.config.bounds.wait, [&] { return s.done; });
  } else {
    s.config.notice("Failed to send shutdown signal to logging worker. Error: timed out waiting on send operation\n");
  }
  // The thread is never joined: a stalled disk must not hold the process.
  const std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.detach();
  return written;
}

}  // namespace tavrel::base::log
