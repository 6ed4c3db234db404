#pragma once
// DTLS 1.2 for one peer connection, sans-IO, on OpenSSL 3: received datagrams go in, datagrams to
// send (whole records, none over 1,200 bytes) and decrypted application data come out. Both
// roles demand the peer's certificate and accept any during the handshake; afterwards the SHA-256
// of that certificate must equal the fingerprint the peer signalled, or the session fails. That
// check is what binds the channel to the contact whose signal carried the fingerprint.
// Not thread-safe: one owner drives it. OpenSSL's retransmission timer reads the real clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "agent/p2p/rtc/sdp.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent::p2p::rtc {

inline constexpr std::size_t kDtlsMtu = 1200;
inline constexpr std::chrono::milliseconds kDtlsInitialRetransmit{100};

// A self-signed ECDSA P-256 certificate (SHA-256 signature) and its key. Immutable once made.
class DtlsCertificate {
  struct MadeByGenerate {
    explicit MadeByGenerate() = default;
  };

 public:
  explicit DtlsCertificate(MadeByGenerate) {}
  static base::Expected<std::shared_ptr<const DtlsCertificate>, std::string> generate();
  // One per process, made on first use and shared by every connection.
  static base::Expected<std::shared_ptr<const DtlsCertificate>, std::string> process_certificate();

  const CertificateFingerprint& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  struct X509Free {
    void operator()(X509* x) const;
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<X509, X509Free> x509_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  CertificateFingerprint fingerprint_{};
};

// The SHA-256 fingerprint of a certificate's DER form.
base::Expected<CertificateFingerprint, std::string> certificate_fingerprint(X509* certificate);

enum class DtlsRole : std::uint8_t { kClient, kServer };
enum class DtlsState : std::uint8_t { kNew, kHandshaking, kConnected, kFailed, kClosed };

// Who we are, from the remote a=setup. In an offer: actpass or passive → client, active → server;
// in an answer: active → server, passive → client, actpass (or none) is an error.
base::Expected<DtlsRole, std::string> dtls_role_for_remote_setup(SdpType remote_type,
                                                                 std::optional<DtlsSetup> remote_setup);

class DtlsSession {
 public:
  // `certificate` may be null only to show that a peer without one is refused.
  DtlsSession(DtlsRole role, std::shared_ptr<const DtlsCertificate> certificate,
              const CertificateFingerprint& expected_remote);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  DtlsRole role() const { return role_; }
  DtlsState state() const { return state_; }
  // Why the session failed; empty otherwise.
  const std::string& failure() const { return failure_; }

  // The client sends its first flight; the server waits for it. Repeats do nothing.
  void start();
  // One received datagram (records of the handshake, application data or an alert).
  void handle_datagram(std::span<const std::uint8_t> datagram);
  // Retransmits the last flight when OpenSSL's timer has run out.
  void handle_timeout();
  // When the retransmission timer runs out, counted from `now`; nothing when no flight waits.
  std::optional<base::SteadyTime> next_deadline(base::SteadyTime now) const;

  // Encrypts one application record. Errors: not connected, OpenSSL refused it.
  base::Expected<void, std::string> send(std::span<const std::uint8_t> plaintext);
  // Sends close_notify; the session is closed afterwards.
  void close();

  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<std::vector<std::uint8_t>> poll_received();

  // OpenSSL's write callback: one write, one datagram.
  void queue_datagram(std::span<const std::uint8_t> record) { transmits_.emplace_back(record.begin(), record.end()); }

 private:
  void drive_handshake();
  void read_application_data();
  void fail(std::string reason);
  void check_peer_fingerprint();

  const DtlsRole role_;
  const std::shared_ptr<const DtlsCertificate> certificate_;
  const CertificateFingerprint expected_remote_;
  struct CtxFree {
    void operator()(SSL_CTX* c) const;
  };
  struct SslFree {
    void operator()(SSL* s) const;
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* read_bio_ = nullptr;  // owned by ssl_
  DtlsState state_ = DtlsState::kNew;
  std::string failure_;
  std::deque<std::vector<std::uint8_t>> transmits_;
  std::deque<std::vector<std::uint8_t>> received_;
  std::vector<std::uint8_t> read_buffer_;  // one record's plaintext, reused
  std::vector<std::uint8_t> filtered_;     // a datagram's records that OpenSSL may read, when some are not
};

}  // namespace tavrel::agent::p2p::rtc
