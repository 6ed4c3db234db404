#pragma once
// A small PKI made in memory when the fixture starts: a root CA, an intermediate CA and server
// leaves (ECDSA P-256; valid from now - 1 h to now + 1 day; SAN localhost and 127.0.0.1), plus an
// expired leaf and a leaf for another name, all issued by the intermediate, and one leaf the root
// issues directly. Pins are the lower-case hex SHA-256 of each certificate's DER subject public key
// info.
//
// Immutable after construction; safe to share between threads.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;  // empty for none
  std::vector<std::uint8_t> der;
  std::string pin;
};

// What a server presents.
enum class TestChain : std::uint8_t {
  Good,                // leaf + intermediate
  Expired,             // expired leaf + intermediate
  WrongName,           // leaf for "other.invalid" only + intermediate
  MissingIntermediate, // good leaf alone
  WithRoot,            // leaf + intermediate + root
  // A leaf the root issued directly, with the intermediate appended though it is not on its chain:
  // what a server holding some other CA-issued certificate could present beside a public pinned one.
  RootIssuedWithIntermediate,
};

class TestPki {
 public:
  TestPki();

  const TestCertificate& root() const { return root_; }
  const TestCertificate& intermediate() const { return intermediate_; }
  const TestCertificate& leaf() const { return leaf_; }
  const TestCertificate& expired_leaf() const { return expired_; }
  const TestCertificate& wrong_name_leaf() const { return wrong_name_; }
  const TestCertificate& root_issued_leaf() const { return root_issued_; }

  // The certificates `chain` sends, leaf first, in DER.
  std::vector<std::vector<std::uint8_t>> chain_der(TestChain chain) const;

  // Loads `chain` and its leaf's key into a server context.
  void use_chain(boost::asio::ssl::context& server, TestChain chain) const;

  // Writes ca.pem (the root), leaf-pin.txt and intermediate-pin.txt into `dir`.
  void write_files(const std::filesystem::path& dir) const;

 private:
  TestCertificate root_;
  TestCertificate intermediate_;
  TestCertificate leaf_;
  TestCertificate expired_;
  TestCertificate wrong_name_;
  TestCertificate root_issued_;
};

}  // namespace tavrel::test
