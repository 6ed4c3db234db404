#pragma once
// TLS client configuration of the relay connection: the relay's chain and name are verified against
// a private root store, then one certificate of the verified chain must carry a pinned public key
// (its root only when the server sent that root itself).
//
// Roots and pins reach the verifier only through a RelayTrust, which only code builds: production
// uses RelayTrust::built_in() (the compiled-in roots and this build's two pins); tests build one
// from their own CA. No variable, flag, file or row can add a root or change a pin.
//
// A RelayTlsConfig is immutable once built and may be shared by any number of connections; every
// stream made from its context must end before the config is destroyed.

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// The text a pin mismatch fails the handshake with.
inline constexpr std::string_view kPinMismatchText = "E02: TLS SPKI pin mismatch";

class RelayTrust {
 public:
  // Roots as PEM certificates; pins as 64 lower-case hex SHA-256 digests of subject public key
  // infos. An empty pin list accepts any chain the roots verify (a development mode that warns).
  RelayTrust(std::vector<std::string> root_pems, std::vector<std::string> pins)
      : root_pems_(std::move(root_pems)), pins_(std::move(pins)) {}

  // The roots compiled into the program and the two pins this build was made with.
  static RelayTrust built_in();

  const std::vector<std::string>& root_pems() const { return root_pems_; }
  const std::vector<std::string>& pins() const { return pins_; }

 private:
  std::vector<std::string> root_pems_;
  std::vector<std::string> pins_;
};

class RelayTlsConfig {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Built only by build_relay_tls_config.
  RelayTlsConfig(Key, std::vector<std::string> pins);
  RelayTlsConfig(const RelayTlsConfig&) = delete;
  RelayTlsConfig& operator=(const RelayTlsConfig&) = delete;

  // TLS 1.2 and 1.3, no ALPN, no client certificate, the pinning verifier installed.
  asio::ssl::context& context() { return context_; }
  const std::vector<std::string>& pins() const { return pins_; }
  std::size_t root_count() const { return root_count_; }

 private:
  friend std::shared_ptr<RelayTlsConfig> build_relay_tls_config(const RelayTrust& trust);

  asio::ssl::context context_;
  const std::vector<std::string> pins_;
  std::size_t root_count_ = 0;
};

// "SpkiPinVerifier { webpki: <n> roots, pins: [...] }".
std::string debug_string(const RelayTlsConfig& config);

// The production configuration: RelayTrust::built_in().
std::shared_ptr<RelayTlsConfig> build_relay_tls_config();
// A configuration over `trust`. A root that does not parse or an empty root store is a programming
// error: it is logged as "webpki verifier" and the process ends.
std::shared_ptr<RelayTlsConfig> build_relay_tls_config(const RelayTrust& trust);

// Prepares one connection before its handshake: for a host name, SNI and the name check; for an IP
// literal (brackets allowed), the address check and no SNI. Fails only when OpenSSL refuses the
// value.
base::Expected<void, std::string> prepare_relay_tls(SSL* ssl, std::string_view host);

// The display text of a failed handshake on `ssl`: kPinMismatchText when the pins refused the
// chain; otherwise the library's error, with the certificate verify reason when there is one.
std::string tls_failure_text(const SSL* ssl, const boost::system::error_code& ec);

// ---- The pin walk, exposed for the tests and the fuzz target. ----

// The subject public key info element (tag, length and contents) of a DER certificate, found by
// walking Certificate → TBSCertificate → [0] version? → five elements → SPKI. nullopt when the
// structure does not walk.
std::optional<std::span<const std::uint8_t>> find_spki(std::span<const std::uint8_t> certificate_der);

// The pin of a DER certificate: lower-case hex SHA-256 of its SPKI element; nullopt if unwalkable.
std::optional<std::string> spki_pin(std::span<const std::uint8_t> certificate_der);

// Whether any certificate of `chain` (leaf first) carries one of `pins`; certificates that
// do not walk are skipped. Pins compare exactly (an upper-case pin never matches).
bool chain_matches_pins(const std::vector<std::vector<std::uint8_t>>& chain, const std::vector<std::string>& pins);

}  // namespace tavrel::zizaru
