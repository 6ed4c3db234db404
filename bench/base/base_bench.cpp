// Costs of the runtime primitives and id generation, each against the floor it is built on.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/alloc/process_allocator.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/uuid.hpp"
#include "bench/support/ratio.hpp"

namespace asio = boost::asio;
using namespace tavrel;

namespace {

constexpr int kBatch = 10'000;

void BM_ChannelHandoff(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, rx] = base::bounded_channel<int>();
    asio::co_spawn(
        io,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) co_await tx.send(i);
        },
        asio::detached);
    int received = 0;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (co_await rx.receive()) ++received;
        },
        asio::detached);
    io.run();
    benchmark::DoNotOptimize(received);
  }
}

void BM_ChannelHandoffFloor(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    int received = 0;
    std::function<void(int)> hop = [&](int i) {
      if (i == kBatch) return;
      asio::post(io, [&, i] {
        asio::post(io, [&, i] {
          ++received;
          hop(i + 1);
        });
      });
    };
    hop(0);
    io.run();
    benchmark::DoNotOptimize(received);
  }
}

void BM_ChannelCrossThread(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = base::bounded_channel<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kBatch; ++i) co_await tx.send(i);
          },
          asio::detached);
      io.run();
    });
    asio::io_context io;
    int received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (co_await rx.receive()) ++received;
        },
        asio::detached);
    io.run();
    producer.join();
    benchmark::DoNotOptimize(received);
  }
}

void BM_ChannelCrossThreadFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> slot;
    std::thread producer([&] {
      for (int i = 0; i < kBatch; ++i) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !slot.has_value(); });
        slot = i;
        changed.notify_all();
      }
    });
    int received = 0;
    for (int i = 0; i < kBatch; ++i) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slot.has_value(); });
      slot.reset();
      ++received;
      changed.notify_all();
    }
    producer.join();
    benchmark::DoNotOptimize(received);
  }
}

constexpr int kReceivers = 8;
constexpr int kBroadcastBatch = 1'000;

// A receiver that is not a coroutine: each item re-arms the next receive. This is the fan-out
// cost of the broadcast itself, comparable with the floor's plain posted wake-ups. No caller
// receives this way, so it is shown for reference only.
struct CallbackReceiver {
  base::BroadcastReceiver<int> rx;
  asio::io_context& io;
  int& received;

  void arm() {
    rx.async_receive(asio::bind_executor(io, [this](boost::system::error_code ec, base::Expected<int, base::BroadcastError> item) {
      if (ec || !item.has_value()) return;
      ++received;
      arm();
    }));
  }
};

void BM_Broadcast8(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto tx = base::BroadcastSender<int>::create(kBroadcastBatch);
    int received = 0;
    std::vector<std::unique_ptr<CallbackReceiver>> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.push_back(std::make_unique<CallbackReceiver>(CallbackReceiver{tx.subscribe(), io, received}));
      receivers.back()->arm();
    }
    io.poll();
    io.restart();  // callbacks hold no work: the loop stops each time it drains, as the floor's does
    for (int i = 0; i < kBroadcastBatch; ++i) {
      tx.send(i);
      io.poll();
      io.restart();
    }
    if (received != kReceivers * kBroadcastBatch) state.SkipWithError("items lost");
    benchmark::DoNotOptimize(received);
  }
}

// The fan-out as its callers use it: every receiver is a coroutine awaiting the next item.
void BM_Broadcast8Coroutines(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto tx = base::BroadcastSender<int>::create(kBroadcastBatch);
    int received = 0;
    for (int r = 0; r < kReceivers; ++r) {
      asio::co_spawn(
          io,
          [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kBroadcastBatch; ++i) {
              if ((co_await rx.receive()).has_value()) ++received;
            }
          },
          asio::detached);
    }
    io.poll();
    for (int i = 0; i < kBroadcastBatch; ++i) {
      tx.send(i);
      io.poll();
    }
    if (received != kReceivers * kBroadcastBatch) state.SkipWithError("items lost");
    benchmark::DoNotOptimize(received);
  }
}

// Eight coroutines, each resumed once per item through the loop: the cost of waking a coroutine,
// which any coroutine receiver pays, without a broadcast.
void BM_Broadcast8CoroutinesFloor(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    int received = 0;
    for (int r = 0; r < kReceivers; ++r) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kBroadcastBatch; ++i) {
              co_await asio::post(io, asio::use_awaitable);
              ++received;
            }
          },
          asio::detached);
    }
    io.run();
    benchmark::DoNotOptimize(received);
  }
}

void BM_Broadcast8Floor(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    int received = 0;
    for (int i = 0; i < kBroadcastBatch; ++i) {
      for (int r = 0; r < kReceivers; ++r) asio::post(io, [&] { ++received; });
      io.poll();
      io.restart();
    }
    benchmark::DoNotOptimize(received);
  }
}

void BM_UuidV7(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::uuid_v7());
}

void BM_UuidV7Floor(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::uint8_t bytes[10];
    randombytes_buf(bytes, sizeof bytes);
    benchmark::DoNotOptimize(ts);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_ChannelHandoff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelHandoffFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCrossThread)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChannelCrossThreadFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Broadcast8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Broadcast8Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Broadcast8Coroutines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Broadcast8CoroutinesFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UuidV7);
BENCHMARK(BM_UuidV7Floor);

const bench::RatioRegistration kChecks[] = {
    bench::RatioRegistration({"BM_ChannelHandoff", "BM_ChannelHandoffFloor", 2.0}),
    bench::RatioRegistration({"BM_ChannelCrossThread", "BM_ChannelCrossThreadFloor", 2.0}),
    bench::RatioRegistration({"BM_Broadcast8Coroutines", "BM_Broadcast8CoroutinesFloor", 2.0}),
    bench::RatioRegistration({"BM_Broadcast8", "BM_Broadcast8Floor", 2.0, true, "BM_Broadcast8 (callbacks)"}),
    bench::RatioRegistration({"BM_UuidV7", "BM_UuidV7Floor", 1.5}),
};

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  // The load of a shared machine drifts over seconds, more than a round of the log writer lasts:
  // each benchmark runs five times, in one random order with the others, and each ratio is taken
  // between medians, so that the drift falls on subjects and floors alike.
  return bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
