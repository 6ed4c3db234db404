// The data-channel stack against its floors, each in the same run on the same bytes:
//   BM_DataChannel16K   8 MiB in 16 KiB binary messages between two connections over an in-memory
//                       pipe, sender to the receiver's message events                          <= 1.5x
//                       floor: two OpenSSL DTLS 1.2 sessions over memory BIOs carrying the same bytes
//                       in records of the size the path makes (SSL_write -> SSL_read, same cipher),
//                       plus the same 16 KiB messages between two usrsctp AF_CONN associations
//                       wired back to back without DTLS (same options)
//   BM_StunCheck        build one binding request with MESSAGE-INTEGRITY and FINGERPRINT, then
//                       parse and verify it                                                    <= 1.5x
//                       floor: two HMAC-SHA1 (EVP_MAC, as the path calls it) and two CRC-32 over
//                       the same byte ranges, timed beside it in the same benchmark (its
//                       subject_ms and floor_ms counters)
//   BM_TransferInitiate64M  P2pService::initiate_transfer of a 64 MiB file, no loop       <= 1.4x
//                       floor: the same libsodium SHA-256 of the same file in 64 KiB reads, plus
//                       the one INSERT on the transfers table
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/p2p/rtc/connection.hpp"
#include "agent/p2p/rtc/stun.hpp"
#include "agent/p2p/service.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/unique_fd.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"

namespace {

using namespace tavrel::agent::p2p::rtc;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTotalBytes = 8u << 20;
constexpr std::size_t kMessageBytes = 16u << 10;
constexpr std::size_t kMessages = kTotalBytes / kMessageBytes;
// An SCTP packet of the path's size inside one record.
constexpr std::size_t kRecordPlaintext = kSctpMaxPacket;

const Bytes& message_bytes() {
  static const Bytes bytes = [] {
    Bytes b(kMessageBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return bytes;
}

// Two connected connections over an in-memory pipe; ICE runs on a simulated clock that jumps to
// the next deadline, DTLS and SCTP on the real one.
struct BenchConnections {
  std::unique_ptr<Connection> a;
  std::unique_ptr<Connection> b;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::uint16_t channel = 0;
  std::size_t received = 0;
  bool opened_a = false;
  bool opened_b = false;

  BenchConnections() {
    a = Connection::create(now, {{Endpoint::ipv4({127, 0, 0, 1}, 40001)}, nullptr}).value();
    b = Connection::create(now, {{Endpoint::ipv4({127, 0, 0, 1}, 40002)}, nullptr}).value();
    a->add_data_channel("tavrel-data");
    const auto pending = a->create_offer(now).value();
    const auto answer = b->accept_offer(pending.offer, now).value();
    if (!a->accept_answer(answer, pending, now)) std::abort();
    for (int round = 0; round < 1000 && !(opened_a && opened_b); ++round) {
      pump();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (const auto& d : {a->next_deadline(), b->next_deadline()}) {
        if (d && (!next || *d < *next)) next = d;
      }
      if (next && *next > now) now = *next;
      a->handle_timeout(now);
      b->handle_timeout(now);
    }
    if (!opened_a || !opened_b) std::abort();
  }

  static void carry(Connection& from, Connection& to) {
    while (auto t = from.poll_transmit()) {
      if (to.accepts(t->source, t->bytes)) {
        to.handle_datagram(std::chrono::steady_clock::now(), t->source, t->destination, t->bytes);
      }
    }
  }

  void pump() {
    for (int round = 0; round < 64; ++round) {
      carry(*a, *b);
      carry(*b, *a);
      bool idle = true;
      while (auto e = a->poll_event()) {
        if (e->kind == ConnectionEvent::Kind::kChannelOpened) {
          opened_a = true;
          channel = e->channel_id;
        }
      }
      while (auto e = b->poll_event()) {
        idle = false;
        if (e->kind == ConnectionEvent::Kind::kChannelOpened) opened_b = true;
        if (e->kind == ConnectionEvent::Kind::kChannelMessage) received += e->data.size();
      }
      if (idle) return;
    }
  }

  // Sends every message, waiting for room when the channel is full, until all have arrived.
  bool transfer() {
    received = 0;
    std::size_t sent = 0;
    for (int spins = 0; spins < 1'000'000 && received < kTotalBytes; ++spins) {
      while (sent < kMessages) {
        const auto outcome = a->send(channel, message_bytes());
        if (!outcome) return false;
        if (*outcome == ChannelSendOutcome::kBufferFull) break;
        ++sent;
      }
      pump();
      // Delayed acknowledgements wait for usrsctp's timers.
      a->handle_timeout(now);
      b->handle_timeout(now);
    }
    return received == kTotalBytes;
  }
};

void BM_DataChannel16K(benchmark::State& state) {
  static BenchConnections pair;
  for (auto _ : state) {
    if (!pair.transfer()) state.SkipWithError("transfer did not complete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

// Floor, part 1: bare OpenSSL DTLS 1.2 over memory BIOs.
struct BareDtls {
  std::shared_ptr<const DtlsCertificate> cert = DtlsCertificate::generate().value();
  SSL_CTX* ctx = nullptr;
  SSL* client = nullptr;
  SSL* server = nullptr;
  BIO* client_in = BIO_new(BIO_s_mem());
  BIO* client_out = BIO_new(BIO_s_mem());
  BIO* server_in = BIO_new(BIO_s_mem());
  BIO* server_out = BIO_new(BIO_s_mem());
  Bytes buffer = Bytes(1 << 16);

  BareDtls() {
    ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_use_certificate(ctx, cert->x509());
    SSL_CTX_use_PrivateKey(ctx, cert->key());
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    client = SSL_new(ctx);
    server = SSL_new(ctx);
    for (BIO* b : {client_in, server_in}) BIO_set_mem_eof_return(b, -1);
    SSL_set_bio(client, client_in, client_out);
    SSL_set_bio(server, server_in, server_out);
    DTLS_set_link_mtu(client, 1200);
    DTLS_set_link_mtu(server, 1200);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
      SSL_do_handshake(client);
      move(client_out, server_in);
      SSL_do_handshake(server);
      move(server_out, client_in);
    }
    if (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)) std::abort();
  }
  ~BareDtls() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(ctx);
  }

  void move(BIO* from, BIO* to) {
    for (;;) {
      const int n = BIO_read(from, buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return;
      BIO_write(to, buffer.data(), n);
    }
  }

  std::size_t transfer() {
    std::size_t delivered = 0;
    const auto& bytes = message_bytes();
    for (std::size_t sent = 0; sent < kTotalBytes; sent += kRecordPlaintext) {
      const auto size = std::min(kRecordPlaintext, kTotalBytes - sent);
      SSL_write(client, bytes.data(), static_cast<int>(size));
      move(client_out, server_in);
      const int n = SSL_read(server, buffer.data(), static_cast<int>(buffer.size()));
      if (n > 0) delivered += static_cast<std::size_t>(n);
    }
    return delivered;
  }
};

// Floor, part 2: usrsctp associations back to back with no DTLS between them.
struct BareSctp {
  std::unique_ptr<SctpAssociation> a = SctpAssociation::create().value();
  std::unique_ptr<SctpAssociation> b = SctpAssociation::create().value();

  BareSctp() {
    if (!a->connect(kSctpLocalPort) || !b->connect(kSctpLocalPort)) std::abort();
    for (int i = 0; i < 100 && !(a->connected() && b->connected()); ++i) exchange(nullptr);
    if (!a->connected() || !b->connected()) std::abort();
  }

  void exchange(std::size_t* received) {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      while (auto p = a->poll_transmit()) {
        moved = true;
        b->handle_packet(*p);
      }
      while (auto p = b->poll_transmit()) {
        moved = true;
        a->handle_packet(*p);
      }
      while (auto e = a->poll_event()) {
      }
      while (auto e = b->poll_event()) {
        if (received != nullptr && e->kind == SctpEventKind::kMessage) *received += e->data.size();
      }
      if (!moved) return;
    }
  }

  std::size_t transfer() {
    std::size_t received = 0;
    std::size_t sent = 0;
    for (int spins = 0; spins < 1'000'000 && received < kTotalBytes; ++spins) {
      // The same limit on bytes in flight as the channel keeps.
      while (sent < kMessages && a->buffered_amount() + kMessageBytes <= kMaxChannelQueuedBytes) {
        const auto outcome = a->send(1, ppid::kBinary, message_bytes());
        if (!outcome || *outcome != SctpSendOutcome::kSent) break;
        ++sent;
      }
      exchange(&received);
      SctpAssociation::handle_timers();
    }
    return received;
  }
};

void BM_DataChannel16KFloor(benchmark::State& state) {
  static BareDtls dtls;
  static BareSctp sctp;
  for (auto _ : state) {
    const auto through_dtls = dtls.transfer();
    const auto through_sctp = sctp.transfer();
    if (through_dtls != kTotalBytes || through_sctp != kTotalBytes) state.SkipWithError("floor did not deliver");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}

const std::string kStunPassword = "HtnXoPI6Q2UX1TfchzAk5Lr9";

StunMessage stun_request() {
  StunMessage m;
  m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.username = "Ab3d:Xy9z";
  m.priority = 1853824767;
  m.ice_controlling = 0x1122334455667788ULL;
  m.use_candidate = true;
  return m;
}

bool stun_check_pass(const StunMessage& request) {
  const auto wire = encode_stun(request, stun_key(kStunPassword));
  const auto decoded = decode_stun(wire);
  benchmark::DoNotOptimize(decoded);
  return decoded && verify_message_integrity(wire, *decoded, stun_key(kStunPassword));
}

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

void stun_floor_hmac(const Bytes& wire, std::size_t end, std::array<std::uint8_t, 20>& out) {
  static const std::unique_ptr<EVP_MAC, MacFree> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx{EVP_MAC_CTX_new(mac.get())};
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  const auto key = stun_key(kStunPassword);
  EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
  EVP_MAC_update(ctx.get(), wire.data(), kStunHeaderSize);
  EVP_MAC_update(ctx.get(), wire.data() + kStunHeaderSize, end - kStunHeaderSize);
  EVP_MAC_final(ctx.get(), out.data(), &written, out.size());
}

// The same bytes the path authenticates: the message up to MESSAGE-INTEGRITY, and up to
// FINGERPRINT, each twice (once as it is built, once as it is checked).
void stun_floor_pass(const Bytes& wire) {
  const std::size_t integrity_at = wire.size() - 8 - 24;
  const std::size_t fingerprint_at = wire.size() - 8;
  std::array<std::uint8_t, 20> out{};
  for (int twice = 0; twice < 2; ++twice) {
    stun_floor_hmac(wire, integrity_at, out);
    benchmark::DoNotOptimize(out);
    auto crc = ::crc32(0L, wire.data(), kStunHeaderSize);
    crc = ::crc32(crc, wire.data() + kStunHeaderSize, static_cast<uInt>(fingerprint_at - kStunHeaderSize));
    benchmark::DoNotOptimize(crc);
  }
}

// The check and its floor side by side (see run_sides_in_pairs), a block of passes per side so that
// reading the clock stays a small part of a side's time. A pass is a few microseconds: measured as
// two benchmarks, five repetitions of each read 3.44-3.50 us three times and 2.34-2.42 twice for the
// row and 3.20 once and 2.14-2.17 four times for its floor on a quiet machine, 1.585 where the
// ratio is 1.1 when both run at one speed.
constexpr int kStunPassesPerSide = 64;
void BM_StunCheck(benchmark::State& state) {
  const StunMessage request = stun_request();
  const Bytes wire = encode_stun(request, stun_key(kStunPassword));
  tavrel::bench::time_sides_in_pairs(
      state, "request did not verify",
      [&request] {
        bool verified = true;
        for (int i = 0; i < kStunPassesPerSide; ++i) verified = stun_check_pass(request) && verified;
        return verified;
      },
      [&wire] {
        for (int i = 0; i < kStunPassesPerSide; ++i) stun_floor_pass(wire);
        return true;
      });
}

// A 64 MiB file of varied bytes and a database, in tmpfs so that the rows measure hashing and the
// store rather than the disk. Both rows add their rows to the same table.
struct TransferWorld {
  static constexpr std::size_t kFileBytes = 64u << 20;
  static constexpr std::size_t kReadBytes = 64u << 10;

  tavrel::bench::ScratchDir dir{"p2p-transfer"};
  std::string file = (dir / "payload.bin").string();
  std::shared_ptr<tavrel::agent::Database> db;

  TransferWorld() {
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(kReadBytes);
      for (std::size_t at = 0; at < kFileBytes; at += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i) * 2654435761u >> 13);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      tavrel::bench::check(out.good(), "write the 64 MiB file");
    }
    std::array<std::uint8_t, 32> key{};
    key.fill(0x27);
    auto opened = tavrel::agent::Database::open(dir / "agent.db", key);
    tavrel::bench::check(opened.has_value(), "open the database");
    db = std::move(*opened);
  }
  static TransferWorld& get() {
    static TransferWorld world;
    return world;
  }
};

void BM_TransferInitiate64M(benchmark::State& state) {
  auto& world = TransferWorld::get();
  tavrel::agent::p2p::P2pService service(world.db);
  tavrel::base::Runtime runtime(1);
  for (auto _ : state) {
    const bool ok = runtime.block_on([&]() -> boost::asio::awaitable<bool> {
      auto started = co_await service.initiate_transfer("c1", world.file);
      co_return started.has_value();
    }());
    if (!ok) state.SkipWithError("initiate_transfer failed");
  }
}

std::string transfer_floor_digest(const std::string& path) {
  tavrel::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::vector<std::uint8_t> buffer(TransferWorld::kReadBytes);
  for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
    crypto_hash_sha256_update(&sha, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&sha, digest.data());
  return tavrel::base::hex_encode(digest);
}

void BM_TransferInitiate64MFloor(benchmark::State& state) {
  auto& world = TransferWorld::get();
  static std::uint64_t n = 0;  // ids stay unique across repetitions
  for (auto _ : state) {
    const std::string digest = transfer_floor_digest(world.file);
    const std::vector<tavrel::agent::SqlValue> values{
        "floor-" + std::to_string(++n), std::string("c1"),
        std::string("outgoing"), std::string("payload.bin"), static_cast<std::int64_t>(TransferWorld::kFileBytes),
        digest, std::string("p2p"), std::string("pending"), 0.0, std::int64_t{1}};
    auto inserted = world.db->execute(
        "INSERT INTO transfers (transfer_id, contact_id, direction, file_name, file_size, sha256, transfer_type, "
        "status, progress, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        values);
    if (!inserted) state.SkipWithError("insert failed");
  }
}

BENCHMARK(BM_DataChannel16K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataChannel16KFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StunCheck)->Repetitions(11);
// The subject hashes on the blocking pool: its time is the wall time, as is its floor's. Eleven
// interleaved repetitions rather than five: a repetition is two or three hashes of 64 MiB, and one
// burst of load on two of five repetitions decided the median.
BENCHMARK(BM_TransferInitiate64M)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(11);
BENCHMARK(BM_TransferInitiate64MFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(11);

const tavrel::bench::RatioRegistration kDataChannelCheck({"BM_DataChannel16K", "BM_DataChannel16KFloor", 1.5});
const tavrel::bench::RatioRegistration kStunCheck(tavrel::bench::paired_check("BM_StunCheck", 1.5));
// The row and its floor are one SHA-256 of the same 64 MiB file, which dominates both (the row adds
// a stat, one hop to the blocking pool and the same INSERT). The floor against itself (medians of
// five repetitions, two interleaved halves of ten) differed by up to 1.30 at load average 7-9 and
// 1.33 at 13-16, and the row's ratio was 1.01-1.09 at 13-16: 1.05 times that spread gives the target.
// Measured again beside eight busy processes: with five repetitions the floor against itself read
// 1.03 and 1.01 at load 15-20 but 0.67 and 1.65 at 22-32, the row 1.05-1.16 throughout; with eleven,
// 1.00 and 0.95 at load 8-31, the row 1.02 and 1.04. The target stands with eleven.
const tavrel::bench::RatioRegistration kTransferCheck({"BM_TransferInitiate64M", "BM_TransferInitiate64MFloor", 1.4});

}  // namespace

int main(int argc, char** argv) {
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
