// Wire codec costs against their floors, measured in the same run on the same buffers.
// Floor of the binary paths: a tight unchecked loop over the encoded byte-array elements (fixint or
// cc xx) into a pre-sized buffer (decode) or out of one (encode). Floor of the JSON path: a plain
// nlohmann::json::parse of the same text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio.hpp"
#include "protocol/frame.hpp"
#include "protocol/task_envelope.hpp"

namespace {

// Allocation count, for the allocations-per-decode counter (the benchmarks run on one thread).
std::size_t g_allocations = 0;

}  // namespace

// GCC cannot see that these replacements pair malloc with free on both sides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tavrel::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_half_high(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());  // uniform: half the bytes are >= 128
  return out;
}

Envelope deliver_envelope(std::size_t ciphertext) {
  Envelope e;
  e.protocol_version = 3;
  e.message_id.fill(0x42);
  e.sender_mailbox_id.fill(0x91);
  e.recipient_mailbox_id.fill(0x17);
  e.created_at = 1'700'000'000;
  e.ttl_ms = 86'400'000;
  e.nonce.fill(0xa5);
  e.ciphertext = random_half_high(ciphertext, ciphertext);
  e.signature.fill(0x3c);
  e.epoch = 4;
  e.message_index = 19;
  return e;
}

// The byte-array elements of `raw`, as they stand on the wire.
Bytes encoded_elements(const Bytes& raw) {
  Bytes out;
  out.reserve(raw.size() * 2);
  for (auto b : raw) {
    if (b >= 0x80) out.push_back(0xcc);
    out.push_back(b);
  }
  return out;
}

// Elements of random bytes filling exactly `size` encoded bytes, for per-byte floors.
Bytes elements_of_size(std::size_t size) {
  Bytes out = encoded_elements(random_half_high(size, 7));
  out.resize(size);
  if (!out.empty() && out.back() == 0xcc) out.back() = 0x01;
  return out;
}

// The walk without a branch per element. Which bytes of a ciphertext are prefixes is random, and a
// branch on it is either mispredicted half the time or, over the same kilobyte decoded millions of
// times, learnt by the predictor, which no stream of real rows allows: the floor's time swung
// twofold between runs with how much of it the predictor had learnt. Each byte is stored; a
// prefix's slot is taken by the value after it.
std::size_t floor_decode(const Bytes& elements, Bytes& into) {
  const std::uint8_t* p = elements.data();
  const std::uint8_t* end = p + elements.size();
  std::uint8_t* out = into.data();
  unsigned prefix = 0;
  for (; p < end; ++p) {
    const unsigned b = *p;
    prefix = static_cast<unsigned>(b == 0xcc) & ~prefix;
    *out = static_cast<std::uint8_t>(b);
    out += prefix ^ 1u;
  }
  return static_cast<std::size_t>(out - into.data());
}

std::size_t floor_encode(const Bytes& raw, Bytes& into) {
  std::uint8_t* out = into.data();
  for (auto b : raw) {
    if (b >= 0x80) *out++ = 0xcc;
    *out++ = b;
  }
  return static_cast<std::size_t>(out - into.data());
}

void DeliverDecode(benchmark::State& state, std::size_t size) {
  const Bytes frame = *encode_frame(Frame::deliver(deliver_envelope(size)));
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations;
    auto decoded = decode_frame(frame);
    allocations = g_allocations - before;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["allocs_per_decode"] = static_cast<double>(allocations);
}

void DeliverDecodeFloor(benchmark::State& state, std::size_t size) {
  const Bytes elements = encoded_elements(deliver_envelope(size).ciphertext);
  Bytes into(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_decode(elements, into));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * elements.size()));
}

void DeliverEncode(benchmark::State& state, std::size_t size) {
  const Frame frame = Frame::deliver(deliver_envelope(size));
  for (auto _ : state) {
    auto bytes = encode_frame(frame);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encode_frame(frame)->size()));
}

void DeliverEncodeFloor(benchmark::State& state, std::size_t size) {
  const Bytes raw = deliver_envelope(size).ciphertext;
  Bytes into(raw.size() * 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_encode(raw, into));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

#define TAVREL_SIZES(fn)                            \
  BENCHMARK_CAPTURE(fn, 1KiB, std::size_t{1} << 10); \
  BENCHMARK_CAPTURE(fn, 64KiB, std::size_t{1} << 16); \
  BENCHMARK_CAPTURE(fn, 1MiB, std::size_t{1} << 20)

TAVREL_SIZES(DeliverDecode);
TAVREL_SIZES(DeliverDecodeFloor);
TAVREL_SIZES(DeliverEncode);
TAVREL_SIZES(DeliverEncodeFloor);

void EnvelopeDecodeOutboxRow(benchmark::State& state) {
  const Bytes row = *encode_envelope(deliver_envelope(1024));
  for (auto _ : state) {
    auto decoded = decode_envelope(row);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * row.size()));
}
BENCHMARK(EnvelopeDecodeOutboxRow);

void EnvelopeDecodeOutboxRowFloor(benchmark::State& state) {
  // The same walk over every byte-array element of the row (ids, keys, nonce, ciphertext, signature).
  const Envelope e = deliver_envelope(1024);
  Bytes all(e.message_id.begin(), e.message_id.end());
  all.insert(all.end(), e.sender_mailbox_id.begin(), e.sender_mailbox_id.end());
  all.insert(all.end(), e.recipient_mailbox_id.begin(), e.recipient_mailbox_id.end());
  all.insert(all.end(), e.nonce.begin(), e.nonce.end());
  all.insert(all.end(), e.ciphertext.begin(), e.ciphertext.end());
  all.insert(all.end(), e.signature.begin(), e.signature.end());
  const Bytes elements = encoded_elements(all);
  Bytes into(all.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_decode(elements, into));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(EnvelopeDecodeOutboxRowFloor);

// ---- Worst-case inputs: judged per input byte against the floor walking as many bytes ----

Bytes str_bytes(const std::string& s) {
  Bytes out(s.size() + 1);
  out[0] = static_cast<std::uint8_t>(0xa0 | s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(s[i]);
  return out;
}

Bytes deep_nesting() {
  Bytes out{0x81};
  for (auto b : str_bytes("Ping")) out.push_back(b);
  out.push_back(0x82);
  for (auto b : str_bytes("x")) out.push_back(b);
  out.insert(out.end(), 1021, 0x91);
  out.push_back(0x90);
  for (auto b : str_bytes("timestamp")) out.push_back(b);
  out.push_back(0x05);
  return out;
}

// The same depth in two-element arrays, each holding the next as its first element and a scalar
// after it: no run of equal headers for the one-element chain's shortcut, and every level is
// remembered on the way down and left again on the way back.
Bytes deep_nesting_pairs() {
  Bytes out{0x81};
  for (auto b : str_bytes("Ping")) out.push_back(b);
  out.push_back(0x82);
  for (auto b : str_bytes("x")) out.push_back(b);
  out.insert(out.end(), 1021, 0x92);
  out.push_back(0x90);
  out.insert(out.end(), 1021, 0x00);
  for (auto b : str_bytes("timestamp")) out.push_back(b);
  out.push_back(0x05);
  return out;
}

Bytes padded_map() {
  Bytes out{0x81};
  for (auto b : str_bytes("Ping")) out.push_back(b);
  const std::size_t entries = 10'001;
  out.insert(out.end(), {0xde, static_cast<std::uint8_t>(entries >> 8), static_cast<std::uint8_t>(entries)});
  for (int i = 0; i < 10'000; ++i) {
    std::string key = std::to_string(10'000 + i);
    key.insert(key.begin(), 'k');
    for (auto b : str_bytes(key)) out.push_back(b);
    out.push_back(static_cast<std::uint8_t>(i & 0x7f));
  }
  for (auto b : str_bytes("timestamp")) out.push_back(b);
  out.push_back(0x05);
  return out;
}

Bytes huge_counts() {
  // A Send whose ciphertext declares 2^32 - 1 elements over 64 KiB of real elements.
  Bytes head = *encode_frame(Frame::send(deliver_envelope(0)));
  // Cut before the empty ciphertext (0x90), which the signature (3 + 64 bytes below 128) and the
  // tail c0 c0 04 13 follow, and put a huge header and data in its place.
  Bytes out(head.begin(), head.end() - (1 + 67 + 4));
  out.insert(out.end(), {0xdd, 0xff, 0xff, 0xff, 0xff});
  const Bytes data = elements_of_size(64 * 1024);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void Worst(benchmark::State& state, Bytes (*make)()) {
  const Bytes input = make();
  for (auto _ : state) {
    auto decoded = decode_frame(input);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void WorstFloor(benchmark::State& state, Bytes (*make)()) {
  const Bytes elements = elements_of_size(make().size());
  Bytes into(elements.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor_decode(elements, into));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * elements.size()));
}

BENCHMARK_CAPTURE(Worst, Nesting1023, deep_nesting);
BENCHMARK_CAPTURE(WorstFloor, Nesting1023, deep_nesting);
BENCHMARK_CAPTURE(Worst, NestingPairs1023, deep_nesting_pairs);
BENCHMARK_CAPTURE(WorstFloor, NestingPairs1023, deep_nesting_pairs);
BENCHMARK_CAPTURE(Worst, SkippedKeys10000, padded_map);
BENCHMARK_CAPTURE(WorstFloor, SkippedKeys10000, padded_map);
BENCHMARK_CAPTURE(Worst, HugeCounts, huge_counts);
BENCHMARK_CAPTURE(WorstFloor, HugeCounts, huge_counts);

// ---- Agent-task envelope ----

std::string task_text() {
  std::string text = R"({"tr_agent_task":"v1","event":"task.invite","task_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
                     R"("semantic_intent":"NEGOTIATE","sla_terms":{"deadline_s":3600,"retries":2},"topic":"quarterly report",)"
                     R"("participants":[)";
  for (int i = 0; text.size() < 4000; ++i) {
    if (i) text += ",";
    text += R"({"mailbox":"9f2c8a7d1e0b4c3a5f6e7d8c9b0a1f2e3d4c5b6a79880716253443526170809a","role":"worker","weight":)" +
            std::to_string(i) + "}";
  }
  text += "]}";
  return text;
}

void TaskEnvelopeParse(benchmark::State& state) {
  const std::string text = task_text();
  for (auto _ : state) {
    auto parsed = parse_task_envelope(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TaskEnvelopeParse);

void TaskEnvelopeParseFloor(benchmark::State& state) {
  const std::string text = task_text();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TaskEnvelopeParseFloor);

const bench::RatioRegistration kChecks[] = {
    bench::RatioRegistration({"DeliverDecode/64KiB", "DeliverDecodeFloor/64KiB", 2.0}),
    bench::RatioRegistration({"DeliverDecode/1MiB", "DeliverDecodeFloor/1MiB", 2.0}),
    bench::RatioRegistration({"DeliverEncode/64KiB", "DeliverEncodeFloor/64KiB", 2.0}),
    bench::RatioRegistration({"DeliverEncode/1MiB", "DeliverEncodeFloor/1MiB", 2.0}),
    bench::RatioRegistration({"EnvelopeDecodeOutboxRow", "EnvelopeDecodeOutboxRowFloor", 2.0}),
    bench::RatioRegistration({"Worst/Nesting1023", "WorstFloor/Nesting1023", 3.0}),
    bench::RatioRegistration({"Worst/NestingPairs1023", "WorstFloor/NestingPairs1023", 3.0}),
    bench::RatioRegistration({"Worst/SkippedKeys10000", "WorstFloor/SkippedKeys10000", 3.0}),
    bench::RatioRegistration({"Worst/HugeCounts", "WorstFloor/HugeCounts", 3.0}),
    bench::RatioRegistration({"TaskEnvelopeParse", "TaskEnvelopeParseFloor", 1.5}),
};

}  // namespace
}  // namespace tavrel::protocol

int main(int argc, char** argv) {
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
