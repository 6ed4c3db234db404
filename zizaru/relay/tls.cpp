#include "zizaru/relay/tls.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <cstdlib>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "zizaru/relay/relay_build_config.hpp"
#include "zizaru/relay/tls_roots.hpp"

namespace tavrel::zizaru {

namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::tls";

[[noreturn]] void fatal_verifier(std::string_view reason) {
  base::log::error(kTarget, "webpki verifier", {{"error", reason}});
  std::abort();
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// One DER element: the header at `pos` gives the content's start and end. Long-form lengths of up
// to four bytes; indefinite lengths and lengths past `end` do not walk.
struct Element {
  std::size_t start;  // first byte of the tag
  std::size_t content;
  std::size_t end;    // one past the last content byte
  std::uint8_t tag;
};

std::optional<Element> read_element(std::span<const std::uint8_t> der, std::size_t pos, std::size_t end) {
  if (pos + 2 > end) return std::nullopt;
  Element e{pos, 0, 0, der[pos]};
  std::size_t at = pos + 1;
  const std::uint8_t first = der[at++];
  std::uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const unsigned count = first & 0x7F;
    if (count == 0 || count > 4 || at + count > end) return std::nullopt;
    for (unsigned i = 0; i < count; ++i) length = (length << 8) | der[at++];
  }
  if (length > end - at) return std::nullopt;
  e.content = at;
  e.end = at + static_cast<std::size_t>(length);
  return e;
}

void append_der(std::vector<std::vector<std::uint8_t>>& chain, X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return;
  chain.emplace_back(der, der + length);
  OPENSSL_free(der);
}

// Whether the server itself sent `cert`. During verification the untrusted stack is the peer's
// chain including its leaf.
bool server_sent(X509_STORE_CTX* ctx, const X509* cert) {
  if (const X509* leaf = X509_STORE_CTX_get0_cert(ctx); leaf != nullptr && X509_cmp(leaf, cert) == 0) return true;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    if (X509_cmp(sk_X509_value(sent, i), cert) == 0) return true;
  }
  return false;
}

// The certificates a pin may match, leaf first, in DER: the chain that verified, not the one the
// server sent. A pinned certificate is public, so one sent beside a leaf it did not issue must
// vouch for nothing. The chain's last certificate is the anchor from our own store, which counts
// only when the server sent that same certificate.
std::vector<std::vector<std::uint8_t>> pinnable_chain(X509_STORE_CTX* ctx) {
  std::vector<std::vector<std::uint8_t>> chain;
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx);
  const int count = verified != nullptr ? sk_X509_num(verified) : 0;
  for (int i = 0; i < count; ++i) {
    X509* cert = sk_X509_value(verified, i);
    if (i == count - 1 && !server_sent(ctx, cert)) break;
    append_der(chain, cert);
  }
  return chain;
}

// The verifier: the ordinary chain and name verification against the private store first (pins
// never rescue a bad chain), then the pin walk over the verified chain.
int verify_relay_chain(X509_STORE_CTX* ctx, void* arg) {
  const auto* config = static_cast<const RelayTlsConfig*>(arg);
  if (X509_verify_cert(ctx) <= 0) return 0;
  if (config->pins().empty()) {
    base::log::warn(kTarget, "TLS SPKI pin verification skipped: no pins configured (dev mode)");
    return 1;
  }
  if (chain_matches_pins(pinnable_chain(ctx), config->pins())) {
    base::log::debug(kTarget, "TLS SPKI pin matched");
    return 1;
  }
  base::log::error(kTarget, "E02: TLS SPKI pin mismatch — no cert in chain matches any pin");
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

RelayTrust RelayTrust::built_in() {
  std::vector<std::string> roots;
  for (std::string_view pem : compiled_root_pems()) roots.emplace_back(pem);
  std::vector<std::string> pins;
  for (std::string_view pin : kBuiltInRelayPins) pins.emplace_back(pin);
  return RelayTrust(std::move(roots), std::move(pins));
}

RelayTlsConfig::RelayTlsConfig(Key, std::vector<std::string> pins)
    : context_(asio::ssl::context::tls_client), pins_(std::move(pins)) {}

std::string debug_string(const RelayTlsConfig& config) {
  std::string out = "SpkiPinVerifier { webpki: " + std::to_string(config.root_count()) + " roots, pins: [";
  for (std::size_t i = 0; i < config.pins().size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + config.pins()[i] + "\"";
  }
  return out + "] }";
}

std::shared_ptr<RelayTlsConfig> build_relay_tls_config() { return build_relay_tls_config(RelayTrust::built_in()); }

std::shared_ptr<RelayTlsConfig> build_relay_tls_config(const RelayTrust& trust) {
  auto config = std::make_shared<RelayTlsConfig>(RelayTlsConfig::Key{}, trust.pins());
  SSL_CTX* ctx = config->context_.native_handle();

  // A store of our own: never the system's default paths.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) fatal_verifier(openssl_error_text());
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
  for (const std::string& pem : trust.root_pems()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!cert) fatal_verifier("unreadable root certificate: " + openssl_error_text());
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same root twice is harmless; anything else is not.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) fatal_verifier(openssl_error_text());
      ERR_clear_error();
    }
    ++config->root_count_;
  }
  if (config->root_count_ == 0) fatal_verifier("empty root store");

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) fatal_verifier(openssl_error_text());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_relay_chain, config.get());
  return config;
}

base::Expected<void, std::string> prepare_relay_tls(SSL* ssl, std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return base::unexpected(openssl_error_text());
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return base::unexpected(openssl_error_text());
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return base::unexpected(openssl_error_text());
  return {};
}

std::string tls_failure_text(const SSL* ssl, const boost::system::error_code& ec) {
  const long result = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) return std::string(kPinMismatchText);
  std::string text = ec.message();
  if (result != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(result);
  return text;
}

std::optional<std::span<const std::uint8_t>> find_spki(std::span<const std::uint8_t> der) {
  constexpr std::uint8_t kSequence = 0x30;
  constexpr std::uint8_t kVersionTag = 0xA0;
  const auto certificate = read_element(der, 0, der.size());
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  const auto tbs = read_element(der, certificate->content, certificate->end);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  std::size_t pos = tbs->content;
  if (pos < tbs->end && der[pos] == kVersionTag) {
    const auto version = read_element(der, pos, tbs->end);
    if (!version) return std::nullopt;
    pos = version->end;
  }
  // serial number, signature algorithm, issuer, validity, subject
  for (int skipped = 0; skipped < 5; ++skipped) {
    const auto element = read_element(der, pos, tbs->end);
    if (!element) return std::nullopt;
    pos = element->end;
  }
  const auto spki = read_element(der, pos, tbs->end);
  if (!spki) return std::nullopt;
  return der.subspan(spki->start, spki->end - spki->start);
}

std::optional<std::string> spki_pin(std::span<const std::uint8_t> certificate_der) {
  const auto spki = find_spki(certificate_der);
  if (!spki) return std::nullopt;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), spki->data(), spki->size());
  return base::hex_encode(digest);
}

bool chain_matches_pins(const std::vector<std::vector<std::uint8_t>>& chain, const std::vector<std::string>& pins) {
  for (const auto& certificate : chain) {
    const auto pin = spki_pin(certificate);
    if (!pin) continue;
    for (const auto& wanted : pins) {
      if (*pin == wanted) return true;
    }
  }
  return false;
}

}  // namespace tavrel::zizaru
