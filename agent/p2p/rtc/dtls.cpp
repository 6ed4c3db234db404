#include "agent/p2p/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/random.hpp"

namespace tavrel::agent::p2p::rtc {
namespace {

using base::unexpected;

// ECDSA suites with AEAD only: the record overhead stays at 37 bytes, so an SCTP packet of 1,160
// bytes still fits one 1,200-byte datagram (CBC with its IV, MAC and padding would not).
constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr std::size_t kRecordHeaderSize = 13;
// An encrypted GCM record carries an 8-byte explicit nonce and a 16-byte tag.
constexpr std::size_t kMinEncryptedRecord = 24;
constexpr unsigned kMaxRetransmitMicros = 60'000'000;
constexpr std::size_t kMaxRecordPlaintext = 16384;

// The thread's OpenSSL error queue is cleared before each call whose failure we read; clearing an
// already empty queue still costs, so it is looked at first.
void clear_openssl_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string openssl_error_text(std::string_view what) {
  const auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fmt::format("{}: {}", what, text.data());
}

// Every write reaching this BIO becomes one datagram: one record, or during the handshake the
// records OpenSSL's buffer packed together while keeping each datagram within the link MTU.
int datagram_bio_write(BIO* bio, const char* data, int length) {
  auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
  if (session == nullptr || length < 0) return -1;
  session->queue_datagram({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
  return length;
}

long datagram_bio_ctrl(BIO*, int command, long, void*) {
  // Flushing has nothing to do; every other query (MTU, overhead, pending bytes) answers 0, which
  // leaves the link MTU we set as the datagram size.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int datagram_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* datagram_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrel dtls datagrams");
    if (m != nullptr) {
      BIO_meth_set_write(m, datagram_bio_write);
      BIO_meth_set_ctrl(m, datagram_bio_ctrl);
      BIO_meth_set_create(m, datagram_bio_create);
    }
    return m;
  }();
  return method;
}

// The peer's certificate is judged by its fingerprint after the handshake, not by a chain.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

unsigned int retransmit_timer(SSL*, unsigned int previous_micros) {
  if (previous_micros == 0) return static_cast<unsigned>(std::chrono::microseconds(kDtlsInitialRetransmit).count());
  return std::min(previous_micros * 2, kMaxRetransmitMicros);
}

// The records of a datagram OpenSSL can judge. An encrypted record too short for its nonce and tag
// makes OpenSSL 3.0 end the session with an internal error instead of dropping the record, so one
// forged datagram could cut a connection: such records, and a cut one, are left out here. A
// datagram whose records all pass, the usual case, is handed on as it is; only one that loses a
// record is copied, into `kept`.
std::span<const std::uint8_t> readable_records(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& kept) {
  std::size_t pos = 0;
  bool whole = true;
  kept.clear();
  while (datagram.size() - pos >= kRecordHeaderSize) {
    const auto record = datagram.subspan(pos);
    const std::size_t epoch = (std::size_t{record[3]} << 8) | record[4];
    const std::size_t length = (std::size_t{record[11]} << 8) | record[12];
    if (length > record.size() - kRecordHeaderSize) break;
    const auto bytes = record.first(kRecordHeaderSize + length);
    if (epoch == 0 || length >= kMinEncryptedRecord) {
      if (!whole) kept.insert(kept.end(), bytes.begin(), bytes.end());
    } else if (whole) {
      // The first record left out: what passed before it is copied, and from here on each one.
      whole = false;
      kept.assign(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    pos += bytes.size();
  }
  // A cut record at the end is left out by ending the span before it.
  if (whole) return datagram.first(pos);
  return kept;
}

}  // namespace

void DtlsCertificate::X509Free::operator()(X509* x) const { X509_free(x); }
void DtlsCertificate::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void DtlsSession::CtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
void DtlsSession::SslFree::operator()(SSL* s) const { SSL_free(s); }

base::Expected<CertificateFingerprint, std::string> certificate_fingerprint(X509* certificate) {
  CertificateFingerprint out{};
  unsigned int size = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), out.data(), &size) != 1 ||
      size != out.size()) {
    return unexpected(openssl_error_text("certificate digest failed"));
  }
  return out;
}

base::Expected<std::shared_ptr<const DtlsCertificate>, std::string> DtlsCertificate::generate() {
  auto made = std::make_shared<DtlsCertificate>(MadeByGenerate{});
  made->key_.reset(EVP_EC_gen("P-256"));
  made->x509_.reset(X509_new());
  if (!made->key_ || !made->x509_) return unexpected(openssl_error_text("certificate key generation failed"));
  X509* x = made->x509_.get();
  std::array<std::uint8_t, 8> serial_bytes{};
  base::random_bytes(serial_bytes);
  std::uint64_t serial = 0;
  for (const auto b : serial_bytes) serial = (serial << 8) | b;
  X509_NAME* name = X509_get_subject_name(x);
  const bool built = X509_set_version(x, 2) == 1 &&
                     ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1 &&
                     X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr &&
                     X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr &&
                     X509_set_pubkey(x, made->key_.get()) == 1 &&
                     X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>("tavrel"), -1, -1, 0) == 1 &&
                     X509_set_issuer_name(x, name) == 1 && X509_sign(x, made->key_.get(), EVP_sha256()) > 0;
  if (!built) return unexpected(openssl_error_text("certificate signing failed"));
  auto fingerprint = certificate_fingerprint(x);
  if (!fingerprint) return unexpected(fingerprint.error());
  made->fingerprint_ = *fingerprint;
  return std::shared_ptr<const DtlsCertificate>(std::move(made));
}

base::Expected<std::shared_ptr<const DtlsCertificate>, std::string> DtlsCertificate::process_certificate() {
  static const auto made = generate();
  return made;
}

base::Expected<DtlsRole, std::string> dtls_role_for_remote_setup(SdpType remote_type,
                                                                 std::optional<DtlsSetup> remote_setup) {
  if (remote_type == SdpType::kOffer) {
    return remote_setup == DtlsSetup::kActive ? DtlsRole::kServer : DtlsRole::kClient;
  }
  if (remote_setup == DtlsSetup::kActive) return DtlsRole::kServer;
  if (remote_setup == DtlsSetup::kPassive) return DtlsRole::kClient;
  return unexpected(fmt::format("answer with setup '{}' leaves the DTLS role open",
                                remote_setup ? dtls_setup_name(*remote_setup) : "none"));
}

DtlsSession::DtlsSession(DtlsRole role, std::shared_ptr<const DtlsCertificate> certificate,
                         const CertificateFingerprint& expected_remote)
    : role_(role), certificate_(std::move(certificate)), expected_remote_(expected_remote) {
  clear_openssl_errors();
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) {
    fail(openssl_error_text("DTLS context"));
    return;
  }
  SSL_CTX* ctx = ctx_.get();
  bool ready = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
               SSL_CTX_set_cipher_list(ctx, kCipherList) == 1;
  if (ready && certificate_) {
    ready = SSL_CTX_use_certificate(ctx, certificate_->x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, certificate_->key()) == 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  if (ready) ssl_.reset(SSL_new(ctx));
  BIO* write_bio = datagram_bio_method() != nullptr ? BIO_new(datagram_bio_method()) : nullptr;
  read_bio_ = BIO_new(BIO_s_mem());
  if (!ready || !ssl_ || write_bio == nullptr || read_bio_ == nullptr) {
    BIO_free(write_bio);
    BIO_free(read_bio_);
    read_bio_ = nullptr;
    fail(openssl_error_text("DTLS session set-up"));
    return;
  }
  // An empty read BIO means "no datagram yet", not end of stream.
  BIO_set_mem_eof_return(read_bio_, -1);
  BIO_set_data(write_bio, this);
  SSL_set_bio(ssl_.get(), read_bio_, write_bio);
  DTLS_set_link_mtu(ssl_.get(), static_cast<long>(kDtlsMtu));
  DTLS_set_timer_cb(ssl_.get(), retransmit_timer);
}

DtlsSession::~DtlsSession() = default;

void DtlsSession::start() {
  if (state_ != DtlsState::kNew) return;
  state_ = DtlsState::kHandshaking;
  if (role_ == DtlsRole::kClient) {
    SSL_set_connect_state(ssl_.get());
    drive_handshake();
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

void DtlsSession::handle_datagram(std::span<const std::uint8_t> datagram) {
  if (state_ == DtlsState::kNew && role_ == DtlsRole::kServer) start();
  if ((state_ != DtlsState::kHandshaking && state_ != DtlsState::kConnected) || datagram.empty()) return;
  const auto records = readable_records(datagram, filtered_);
  if (records.empty()) return;
  clear_openssl_errors();
  if (BIO_write(read_bio_, records.data(), static_cast<int>(records.size())) <= 0) return;
  if (state_ == DtlsState::kHandshaking) {
    drive_handshake();
  } else {
    read_application_data();
  }
  // What OpenSSL did not consume (a record it discarded) must not prefix the next datagram.
  if (BIO_ctrl_pending(read_bio_) > 0) (void)BIO_reset(read_bio_);
}

void DtlsSession::handle_timeout() {
  if (state_ != DtlsState::kHandshaking) return;
  clear_openssl_errors();
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) fail(openssl_error_text("DTLS handshake timed out"));
}

std::optional<base::SteadyTime> DtlsSession::next_deadline(base::SteadyTime now) const {
  if (state_ != DtlsState::kHandshaking) return std::nullopt;
  timeval remaining{};
  if (DTLSv1_get_timeout(ssl_.get(), &remaining) != 1) return std::nullopt;
  return now + std::chrono::seconds(remaining.tv_sec) + std::chrono::microseconds(remaining.tv_usec);
}

base::Expected<void, std::string> DtlsSession::send(std::span<const std::uint8_t> plaintext) {
  if (state_ != DtlsState::kConnected) return unexpected(std::string("DTLS is not connected"));
  if (plaintext.empty() || plaintext.size() > kMaxRecordPlaintext) {
    return unexpected(fmt::format("DTLS record of {} bytes", plaintext.size()));
  }
  clear_openssl_errors();
  const int written = SSL_write(ssl_.get(), plaintext.data(), static_cast<int>(plaintext.size()));
  if (written != static_cast<int>(plaintext.size())) return unexpected(openssl_error_text("DTLS write failed"));
  return {};
}

void DtlsSession::close() {
  if (state_ == DtlsState::kConnected) {
    clear_openssl_errors();
    SSL_shutdown(ssl_.get());
  }
  if (state_ != DtlsState::kFailed) state_ = DtlsState::kClosed;
}

std::optional<std::vector<std::uint8_t>> DtlsSession::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<std::vector<std::uint8_t>> DtlsSession::poll_received() {
  if (received_.empty()) return std::nullopt;
  auto out = std::move(received_.front());
  received_.pop_front();
  return out;
}

void DtlsSession::drive_handshake() {
  clear_openssl_errors();
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) {
    check_peer_fingerprint();
    if (state_ == DtlsState::kConnected) read_application_data();
    return;
  }
  const int error = SSL_get_error(ssl_.get(), result);
  const bool dropped_record = error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0;
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && !dropped_record) {
    fail(openssl_error_text("DTLS handshake failed"));
  }
}

void DtlsSession::check_peer_fingerprint() {
  X509* peer = SSL_get1_peer_certificate(ssl_.get());
  const auto fingerprint = certificate_fingerprint(peer);
  X509_free(peer);
  if (!fingerprint ||
      CRYPTO_memcmp(fingerprint->data(), expected_remote_.data(), expected_remote_.size()) != 0) {
    // Tell the peer we are gone; nothing it sends is read any more.
    SSL_shutdown(ssl_.get());
    fail("DTLS peer certificate does not match the signalled fingerprint");
    return;
  }
  state_ = DtlsState::kConnected;
}

void DtlsSession::read_application_data() {
  if (read_buffer_.empty()) read_buffer_.resize(kMaxRecordPlaintext);
  for (;;) {
    clear_openssl_errors();
    const int n = SSL_read(ssl_.get(), read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n > 0) {
      received_.emplace_back(read_buffer_.begin(), read_buffer_.begin() + n);
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (error == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::kClosed;
      return;
    }
    // OpenSSL drops a record that does not decrypt or parse (and the rest of its datagram) and
    // reports it as a system error with nothing queued.
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && !SSL_in_init(ssl_.get())) return;
    fail(openssl_error_text("DTLS read failed"));
    return;
  }
}

void DtlsSession::fail(std::string reason) {
  if (state_ == DtlsState::kFailed) return;
  state_ = DtlsState::kFailed;
  failure_ = std::move(reason);
}

}  // namespace tavrel::agent::p2p::rtc
