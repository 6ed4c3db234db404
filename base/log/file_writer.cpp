#include "base/log/file_writer.hpp"

#include "base/log/console.hpp"
#include "base/log/format.hpp"
#include "base/log/log_path.hpp"
#include "base/log/no_destructor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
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

// The monotonic clock reads in one order on every core, so a line stamped on one thread after a
// line stamped on another never reads earlier.
std::uint64_t monotonic_nanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// The queue is split into shards so that producers on different threads do not fight over one
// lock and one buffer: with a single mutex every line moved the lock and the buffer's tail between
// cores, and eight producers spent most of their time asleep on it. A thread always uses the same
// shard, so its own lines stay in order. Across threads, each line carries a stamp of the
// monotonic clock, read inside its shard's lock, and the writer merges the shards' lines by stamp,
// so a line logged after another (on the same thread or after a hand-off between threads) is
// written after it. A producer returns only once the clock has moved past its line's stamp, so a
// line logged after that return is stamped later, never the same. The stamp replaced a number taken
// from one shared counter per line: that counter's cache line moved between the producers' cores on
// every line and was most of what eight producers spent. The writer and the stop request take every
// shard's lock at once, which makes their view a single point in the queue's history: a line queued
// before that point is in its shard, and one queued after it is stamped later than any of them.
//
// A shard keeps its text in blocks that never move or grow: a line goes at the end of the shard's
// last block, or starts a new one. The writer gives the blocks it has written back to a pool that
// the shards take from. Text grown in place was copied on every growth into memory the process had
// never touched, and under a burst that page-faulting copy was most of a producer's time. The pool
// belongs to the process, not to one writer, so a writer started anew (the pipeline set up again,
// a test, each run of the throughput benchmark) takes the blocks an earlier one faulted in: with a
// pool per writer, every start faulted in its first queue-full of lines afresh inside the
// producers' shard locks.
//
// Each line's stamp and size sit in front of its text in the block, so the queue keeps no list
// per line: lists of a line's number, place and size, one per shard and one the writer ordered
// them in, grew by copying into fresh memory under every burst and were most of the page faults
// that remained once the blocks were reused.
struct FileWriter::State {
  explicit State(FileOutputConfig c) : config(std::move(c)), shards(shard_count()) {}

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  struct alignas(64) Shard {
    std::mutex mutex;
    // guarded by mutex: filled in turn, the last one being filled; its lines in ascending stamp
    std::vector<Block> blocks;
    std::size_t lines = 0;      // guarded by mutex: lines in `blocks`
    std::size_t room = 0;       // guarded by mutex: queue room taken from `queued`, not yet used
  };
  // Room is taken from the shared count this many lines at a time, so that producers rarely
  // touch it; the writer takes unused room back on every pass.
  static constexpr std::size_t kRoomChunk = 64;
  // The writer's batches: each write(2) has a cost of its own in the file system beyond the bytes
  // it copies, which at 64 KiB a write was a fifth of the writer's time; 256 KiB still stays in
  // cache between the copy and the write.
  static constexpr std::size_t kWriteChunk = 256 * 1024;
  // In a block, a line is its stamp, its size, then its text.
  static constexpr std::size_t kLineHeader = 2 * sizeof(std::uint64_t);
  // A block holds hundreds of usual lines; a longer line gets a block of its own size.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // How far ahead of the line it copies out the writer asks for a shard's text.
  static constexpr std::size_t kReadAhead = 2048;
  // Empty blocks kept for reuse at most: enough for a burst's worth of lines in flight, and what
  // stays allocated once it is over. In flight under a burst are a full queue and the batch the
  // writer took before it, both of usual lines (about 130 bytes each with their number and size):
  // about 400 blocks. With fewer, every pass freed the blocks over the bound and the next one
  // faulted fresh ones in.
  static constexpr std::size_t kPooledBlocks = 512;
  // How long the writer waits for more lines before it sleeps until woken (see wait_for_work).
  static constexpr std::chrono::milliseconds kNap{1};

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
  // Lines queued and not yet taken by the writer, with the room producers took for lines to come;
  // never above config.capacity. The writer takes back all room at each pass, so a producer's
  // first line after a pass takes room anew: the count is not zero from then until the next pass.
  alignas(64) std::atomic<std::size_t> queued{0};
  // Sleep and wake-up of the writer, of producers facing a full queue and of shutdown. Each side
  // announces its sleep in an atomic before checking its condition, and the other side changes
  // the condition before reading the announcement, so no wake-up is missed.
  // Read by every line; apart from the counts below, which producers facing a full queue change.
  alignas(64) std::atomic<bool> writer_idle{false};
  alignas(64) std::atomic<std::size_t> full_waiters{0};  // producers waiting for room
  std::atomic<std::size_t> stop_waiters{0};  // the stop request waiting for room
  std::mutex wake_mutex;
  std::condition_variable not_empty;
  // Producers facing a full queue. When the free room is less than a chunk for each of them, they
  // are woken one at a time: the first one awake takes it all for its shard, so waking them all sent
  // every other one straight back to sleep, and a small queue under many producers spent its time
  // in wake-ups; a producer that leaves room behind wakes the next. When there is a chunk for each,
  // they are all woken at once: woken in a chain, each waited for the one before it to be scheduled
  // and queue a line, and on a busy machine, where every wake-up waits for a free core, the chain
  // cost more than the lines.
  std::condition_variable not_full;
  // The stop request's bounded wait, apart from the producers so that no wake meant for it goes to
  // a producer.
  std::condition_variable stop_room;
  std::condition_variable finished;
  bool done = false;  // guarded by wake_mutex
  // Empty blocks of kBlockSize, shared by the process's writers; taken under a shard lock, so its
  // lock is taken inside that one. Never destroyed: a detached writer may still give blocks back
  // while static destructors run.
  //
  // The writer's batch buffer is kept here too, for the same reason as the blocks: a writer started
  // anew takes the buffer an earlier one faulted in. A fresh one faulted in its pages during the
  // new writer's first pass, while the producers were already filling the queue.
  struct BlockPool {
    std::mutex mutex;
    std::vector<Block> blocks;  // guarded by mutex
    std::string batch;          // guarded by mutex; empty, its capacity kept
  };
  static BlockPool& pool() {
    static NoDestructor<BlockPool> blocks;
    return blocks.get();
  }

  // A block with room for `size` more bytes at the end of the shard's text. Called under its lock.
  Block& block_with_room(Shard& shard, std::size_t size) {
    if (!shard.blocks.empty() && shard.blocks.back().capacity - shard.blocks.back().used >= size) {
      return shard.blocks.back();
    }
    if (size <= kBlockSize) {
      BlockPool& free = pool();
      const std::lock_guard lock(free.mutex);
      if (!free.blocks.empty()) {
        shard.blocks.push_back(std::move(free.blocks.back()));
        free.blocks.pop_back();
        return shard.blocks.back();
      }
    }
    const std::size_t capacity = std::max(size, kBlockSize);
    shard.blocks.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0});
    return shard.blocks.back();
  }

  // Writer thread: keeps a written block of the usual size for reuse, up to kPooledBlocks; frees
  // the others. Leaves `block` empty.
  static void recycle(Block& block) {
    Block spent = std::move(block);
    block.capacity = 0;
    if (spent.capacity != kBlockSize) return;
    BlockPool& free = pool();
    const std::lock_guard lock(free.mutex);
    if (free.blocks.size() == kPooledBlocks) return;
    spent.used = 0;
    free.blocks.push_back(std::move(spent));
  }
  static void recycle(std::vector<Block>& blocks) {
    for (Block& block : blocks) {
      if (block.bytes) recycle(block);
    }
    blocks.clear();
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
    not_empty.notify_one();  // the writer may be napping
    ++full_waiters;
    not_full.wait(lock, [&] { return queued.load() < config.capacity || stop_requested.load(); });
    --full_waiters;
  }

  // Waits at most `bound` for the queue to have room, without taking it.
  bool wait_for_room(std::chrono::milliseconds bound) {
    std::unique_lock lock(wake_mutex);
    not_empty.notify_one();  // the writer may be napping
    ++stop_waiters;
    const bool room = stop_room.wait_for(lock, bound, [&] { return queued.load() < config.capacity; });
    --stop_waiters;
    return room;
  }

  // Room has come free: wakes the producers waiting for it (all of them when it holds a chunk for
  // each, else one; see not_full), and the stop request.
  void wake_for_room() {
    const std::size_t producers = full_waiters.load();
    const bool stopper = stop_waiters.load() > 0;
    if (producers == 0 && !stopper) return;
    const std::size_t used = queued.load();
    const std::size_t free_room = used < config.capacity ? config.capacity - used : 0;
    const std::lock_guard lock(wake_mutex);
    if (producers > 0) {
      if (free_room >= producers * kRoomChunk) {
        not_full.notify_all();
      } else {
        not_full.notify_one();
      }
    }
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

  std::uint64_t clock_stamp() const { return config.ordering_clock(); }

  // Queues one line of at most `bound` bytes, which `fill(at)` writes at `at` and whose size it
  // returns. The line is written in the shard's block under its lock, in the room it took there.
  template <class Fill>
  void enqueue(std::size_t bound, const Fill& fill) {
    Shard& shard = shard_for_this_thread();
    bool waited = false;
    std::uint64_t last = 0;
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
      ++shard.lines;
      const std::uint64_t stamp = clock_stamp();
      Block& block = block_with_room(shard, kLineHeader + bound);
      char* const at = block.bytes.get() + block.used;
      const std::uint64_t size = fill(at + kLineHeader);
      std::memcpy(at, &stamp, sizeof stamp);
      std::memcpy(at + sizeof stamp, &size, sizeof size);
      block.used += kLineHeader + static_cast<std::size_t>(size);
      last = stamp;
    }
    // A line logged once this returns, on any thread, must be stamped later than this one.
    while (clock_stamp() <= last) {
    }
    wake_writer();
    // Woken for room that was more than this producer took: the next waiting one may have it.
    if (waited && queued.load() < config.capacity) wake_for_room();
  }

  void submit(std::string_view line) {
    enqueue(line.size(), [line](char* at) {
      if (!line.empty()) std::memcpy(at, line.data(), line.size());
      return line.size();
    });
  }

  // The event's line is rendered straight into the queue: rendered first into a buffer of the
  // thread's own and then copied, every line crossed the cache twice.
  void submit(const EventView& event) {
    const std::size_t bound = line_bound(event, false);
    if (bound > kBlockSize - kLineHeader) {
      // Longer than a block: rendered on its own, then queued like any text.
      std::string line;
      format_line(line, event, false);
      submit(line);
      return;
    }
    enqueue(bound, [&event](char* at) { return static_cast<std::size_t>(write_line(at, event, false) - at); });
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

  // Writer thread: sleeps until a line is queued or the stop is requested.
  //
  // It naps first, for kNap, without announcing its sleep, so that the lines logged meanwhile are
  // queued without waking it: a wake-up is a system call on the logging thread, and with the
  // writer asleep after every line a thread logging steadily paid one per line, as much as the
  // line's own write to the console. Only after a nap with nothing queued does the writer sleep
  // until woken, so a line after a quiet spell is written at once. A full queue and the stop
  // request wake it from the nap. A producer takes room before its line (see `queued`) and reads
  // the announcement after it; the writer announces before it reads the count.
  void wait_for_work() {
    const auto work = [&] { return queued.load() != 0 || stop_requested.load(); };
    if (work()) return;
    std::unique_lock lock(wake_mutex);
    if (not_empty.wait_for(lock, kNap, work)) return;
    for (;;) {
      writer_idle.store(true);
      if (work()) break;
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

  // Writer thread: walks the lines of one shard's blocks, taken from it, in their order. A block
  // goes back to the pool as soon as the cursor has passed it (its lines are in the batch by then),
  // so that the producers refilling the queue meanwhile take it rather than fresh memory: with the
  // blocks given back only after the whole pass, the queue's blocks were in use twice over.
  class LineCursor {
   public:
    explicit LineCursor(std::vector<Block>& blocks) : blocks_(&blocks) { settle(); }
    bool at_end() const { return block_ == blocks_->size(); }
    std::uint64_t stamp() const { return stamp_; }
    std::string_view text() const { return text_; }
    void advance() {
      offset_ += kLineHeader + text_.size();
      settle();
    }

   private:
    // Moves past used-up blocks and reads the line where the cursor stands.
    void settle() {
      while (block_ < blocks_->size() && offset_ == (*blocks_)[block_].used) {
        recycle((*blocks_)[block_]);
        ++block_;
        offset_ = 0;
      }
      if (at_end()) return;
      const char* const at = (*blocks_)[block_].bytes.get() + offset_;
      // The lines were written on other cores: asking for the ones further on now overlaps their
      // transfer with the copying of these.
      __builtin_prefetch(at + kReadAhead);
      __builtin_prefetch(at + kReadAhead + 64);
      __builtin_prefetch(at + kReadAhead + 128);
      std::uint64_t size = 0;
      std::memcpy(&stamp_, at, sizeof stamp_);
      std::memcpy(&size, at + sizeof stamp_, sizeof size);
      text_ = std::string_view(at + kLineHeader, static_cast<std::size_t>(size));
    }

    std::vector<Block>* blocks_;
    std::size_t block_ = 0;
    std::size_t offset_ = 0;
    std::uint64_t stamp_ = 0;
    std::string_view text_;
  };

  // Writer thread: tells which of the shards' cursors holds the line with the earliest stamp. A
  // tournament over the cursors: each inner node keeps the one that lost the match played there, so
  // once the winner has moved on to its next line only the matches on its own path to the root are
  // played again (three for eight shards), each without a branch. Under many producers the shards
  // take turns almost every line; scanning every shard for the earliest line, with branches that
  // alternation made unpredictable, was a quarter of the writer's time.
  class Tournament {
   public:
    static constexpr std::uint64_t kEnded = UINT64_MAX;

    // keys[i] is the stamp of cursor i's line, or kEnded once it has none. Pads `keys` with
    // kEnded to a power of two, the leaves of the tree.
    void start(std::vector<std::uint64_t>& keys) {
      leaves_ = std::bit_ceil(std::max<std::size_t>(keys.size(), 1));
      keys.resize(leaves_, kEnded);
      losers_.assign(leaves_, 0);
      // Node n's children are 2n and 2n + 1; leaf i is node leaves_ + i.
      winners_.assign(2 * leaves_, 0);
      for (std::size_t i = 0; i < leaves_; ++i) winners_[leaves_ + i] = static_cast<std::uint32_t>(i);
      for (std::size_t node = leaves_ - 1; node >= 1; --node) {
        const std::uint32_t left = winners_[2 * node];
        const std::uint32_t right = winners_[2 * node + 1];
        const bool right_wins = keys[right] < keys[left];
        winners_[node] = right_wins ? right : left;
        losers_[node] = right_wins ? left : right;
      }
      winner_ = leaves_ == 1 ? 0 : winners_[1];
    }

    std::size_t winner() const { return winner_; }

    // Plays the winner's path again once its key has changed.
    void replay(const std::vector<std::uint64_t>& keys) {
      std::uint32_t at = winner_;
      std::uint64_t key = keys[at];
      for (std::size_t node = (leaves_ + at) / 2; node >= 1; node /= 2) {
        const std::uint32_t rival = losers_[node];
        const std::uint64_t rival_key = keys[rival];
        const bool rival_wins = rival_key < key;
        // Swapped through a mask: as a branch, the compiler's choice here, it was a coin toss.
        const std::uint32_t swap = (at ^ rival) & (0u - static_cast<std::uint32_t>(rival_wins));
        losers_[node] = rival ^ swap;
        at ^= swap;
        key = rival_wins ? rival_key : key;
      }
      winner_ = at;
    }

   private:
    std::size_t leaves_ = 1;
    std::vector<std::uint32_t> losers_;
    std::vector<std::uint32_t> winners_;
    std::uint32_t winner_ = 0;
  };

  // Writer thread: appends the lines of the shards' blocks, each shard's in ascending stamp, to the
  // file in stamp order.
  void write_in_order(std::vector<std::vector<Block>>& blocks, std::vector<LineCursor>& cursors,
                      std::vector<std::uint64_t>& heads, Tournament& tournament, std::string& batch) {
    cursors.clear();
    heads.clear();
    for (auto& shard_blocks : blocks) {
      if (LineCursor cursor(shard_blocks); !cursor.at_end()) {
        cursors.push_back(cursor);
        heads.push_back(cursor.stamp());
      }
    }
    tournament.start(heads);
    for (;;) {
      const std::size_t earliest = tournament.winner();
      if (heads[earliest] == Tournament::kEnded) break;
      LineCursor& cursor = cursors[earliest];
      // Written in pieces small enough to stay in cache between the copy and the write.
      batch.append(cursor.text());
      if (batch.size() >= kWriteChunk) write(batch);
      cursor.advance();
      heads[earliest] = cursor.at_end() ? Tournament::kEnded : cursor.stamp();
      tournament.replay(heads);
    }
    if (!batch.empty()) write(batch);
  }

  // Writer thread: the batch buffer an earlier writer left, or a new one.
  static std::string take_batch() {
    std::string batch;
    {
      BlockPool& free = pool();
      const std::lock_guard lock(free.mutex);
      batch.swap(free.batch);
    }
    // A usual batch is a write's worth and then the line that passed it: no growth.
    batch.reserve(kWriteChunk + kBlockSize);
    return batch;
  }
  static void give_back(std::string& batch) {
    batch.clear();
    BlockPool& free = pool();
    const std::lock_guard lock(free.mutex);
    if (free.batch.capacity() < batch.capacity()) free.batch.swap(batch);
  }

  static void run(std::shared_ptr<State> self) {
    State& s = *self;
    const std::size_t count = s.shards.size();
    std::vector<std::vector<Block>> blocks(count);
    std::vector<LineCursor> cursors;
    std::vector<std::uint64_t> heads;
    Tournament tournament;
    std::string batch = take_batch();
    for (;;) {
      s.wait_for_work();
      s.lock_all();
      const bool stop = s.stop_requested.load(std::memory_order_relaxed);
      std::size_t taken = 0;
      std::size_t unused = 0;
      for (std::size_t i = 0; i < count; ++i) {
        blocks[i].swap(s.shards[i].blocks);
        taken += std::exchange(s.shards[i].lines, 0);
        unused += std::exchange(s.shards[i].room, 0);
      }
      s.unlock_all();

      // Every line queued so far is here, each shard's in ascending stamp. The room they held is
      // free as soon as they are out of the shards.
      if (taken + unused > 0) s.release(taken + unused);
      if (taken > 0) {
        s.maybe_rotate();
        s.write_in_order(blocks, cursors, heads, tournament, batch);
      }
      for (std::size_t i = 0; i < count; ++i) s.recycle(blocks[i]);
      if (stop) {
        give_back(batch);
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
  if (config.ordering_clock == nullptr) config.ordering_clock = monotonic_nanoseconds;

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

void FileWriter::submit(const EventView& event) { state_->submit(event); }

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
