/*
 * Builds a throwaway certificate hierarchy with OpenSSL and hands it out as PEM, DER and pins. The
 * constructor makes keys and certificates from the root downwards, since an issuer's certificate
 * and key must exist before anything it signs, then turns the results into plain strings and
 * bytes. No OpenSSL object is kept after that, and the other methods select and join the stored
 * values as DER lists, as PEM in a server context, or as files. A failed OpenSSL step throws
 * through check and stops construction.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/hex.hpp"

namespace tavrel::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "EC key generation");
  return key;
}

// Takes the value in OpenSSL's text form. The context names subject and issuer because "hash" is
// computed from the subject's public key and "keyid" is copied from the issuer's subject key
// identifier. X509_add_ext stores a copy, so ext is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), &X509_EXTENSION_free);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

struct Spec {
  const char* common_name;
  bool ca;
  const char* san;      // nullptr for none
  long not_before_secs;  // relative to now
  long not_after_secs;
};

// Issues a certificate for `key`; a null issuer makes it self-signed.
CertPtr issue(const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  // Certificates from one issuer need distinct serials; 64 random bits give that without a
  // counter.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  check(BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_secs) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_secs) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavrel Test"),
                                   -1, -1, 0) == 1, "name");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0) == 1,
        "name");
  // With no issuer the certificate's own subject becomes the issuer name, so the name entries must
  // be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "pubkey");
  if (spec.ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // The hash needs the public key, so this must follow X509_set_pubkey. The authority identifier
  // comes from the issuer's own subject identifier, which CAs issued here already carry; the
  // self-signed root goes without one.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (spec.san != nullptr) add_extension(cert.get(), signer, NID_subject_alt_name, spec.san);
  // Signing comes last because the signature covers the names, dates, key and extensions; a later
  // change to them would invalidate it.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied into the string before
  // bio is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TestCertificate describe(X509* cert, EVP_PKEY* key) {
  TestCertificate out;
  out.cert_pem = to_pem(cert);
  if (key != nullptr) out.key_pem = key_to_pem(key);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, and it must be released
  // with OPENSSL_free once copied.
  const int length = i2d_X509(cert, &der);
  check(length > 0, "DER");
  out.der.assign(der, der + length);
  OPENSSL_free(der);
  unsigned char* spki = nullptr;
  // The hash covers just the public key structure, so a new certificate over the same key would
  // keep its pin. Here each certificate gets its own key from new_key, so the pins differ.
  const int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
  check(spki_length > 0, "SPKI");
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), spki, static_cast<unsigned long long>(spki_length));
  OPENSSL_free(spki);
  out.pin = base::hex_encode(digest);
  return out;
}

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;
constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TestPki::TestPki() {
  auto root_key = new_key();
  auto root = issue({"Tavrel Test Root", true, nullptr, -kHour, 10 * kDay}, root_key.get(), nullptr, nullptr);
  auto intermediate_key = new_key();
  auto intermediate = issue({"Tavrel Test Intermediate", true, nullptr, -kHour, 5 * kDay}, intermediate_key.get(),
                            root.get(), root_key.get());
  auto leaf_key = new_key();
  auto leaf = issue({"localhost", false, kServerNames, -kHour, kDay}, leaf_key.get(), intermediate.get(),
                    intermediate_key.get());
  auto expired_key = new_key();
  // The window ran from two days ago to one day ago: at noon on the 10th, from noon on the 8th to
  // noon on the 9th. Names and issuer match the good leaf, so a rejection can be put down to the
  // dates.
  auto expired = issue({"localhost", false, kServerNames, -2 * kDay, -kDay}, expired_key.get(), intermediate.get(),
                       intermediate_key.get());
  auto wrong_key = new_key();
  auto wrong = issue({"other.invalid", false, "DNS:other.invalid", -kHour, kDay}, wrong_key.get(),
                     intermediate.get(), intermediate_key.get());
  auto root_issued_key = new_key();
  auto root_issued = issue({"localhost", false, kServerNames, -kHour, kDay}, root_issued_key.get(), root.get(),
                           root_key.get());

  // The CA keys are not exported and go away when the constructor returns, so nothing more can be
  // issued afterwards.
  root_ = describe(root.get(), nullptr);
  intermediate_ = describe(intermediate.get(), nullptr);
  leaf_ = describe(leaf.get(), leaf_key.get());
  expired_ = describe(expired.get(), expired_key.get());
  wrong_name_ = describe(wrong.get(), wrong_key.get());
  root_issued_ = describe(root_issued.get(), root_issued_key.get());
}

std::vector<std::vector<std::uint8_t>> TestPki::chain_der(TestChain chain) const {
  switch (chain) {
    case TestChain::Good: return {leaf_.der, intermediate_.der};
    case TestChain::Expired: return {expired_.der, intermediate_.der};
    case TestChain::WrongName: return {wrong_name_.der, intermediate_.der};
    case TestChain::MissingIntermediate: return {leaf_.der};
    case TestChain::WithRoot: return {leaf_.der, intermediate_.der, root_.der};
    case TestChain::RootIssuedWithIntermediate: return {root_issued_.der, intermediate_.der};
  }
  // Reached just for a value outside the enum, as the named cases return above.
  return {};
}

// Must send the same certificates as chain_der, so a new TestChain value needs both methods
// changed. Values without a branch here use the good leaf: WithRoot joins leaf, intermediate and
// root, while MissingIntermediate sends the leaf alone.
void TestPki::use_chain(boost::asio::ssl::context& server, TestChain chain) const {
  const TestCertificate& end_entity = chain == TestChain::Expired                      ? expired_
                                      : chain == TestChain::WrongName                  ? wrong_name_
                                      : chain == TestChain::RootIssuedWithIntermediate ? root_issued_
                                                                                       : leaf_;
  std::string pem = end_entity.cert_pem;
  if (chain != TestChain::MissingIntermediate) pem += intermediate_.cert_pem;
  if (chain == TestChain::WithRoot) pem += root_.cert_pem;
  // The first certificate in the PEM text is taken as the server's own and the rest as its chain.
  // The key has to belong to that first one, which is why both come from end_entity.
  server.use_certificate_chain(boost::asio::buffer(pem));
  server.use_private_key(boost::asio::buffer(end_entity.key_pem), boost::asio::ssl::context::pem);
}

void TestPki::write_files(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "write file");
  };
  write("ca.pem", root_.cert_pem);
  write("leaf-pin.txt", leaf_.pin + "\n");
  write("intermediate-pin.txt", intermediate_.pin + "\n");
}

}  // namespace tavrel::test
