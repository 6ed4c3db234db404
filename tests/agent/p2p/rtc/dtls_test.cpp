/*
 * These tests join two DTLS sessions through an in-memory pipe, which polls datagrams out of one
 * and feeds them to the other until both are quiet. Each session is built with its own certificate
 * and the fingerprint it expects from its peer. A test replaces a session, loses datagrams or
 * injects bytes, then reads the state, failure text and received data. Both sessions must be
 * started before datagrams are exchanged, and after a loss handle_timeout has to be called,
 * because the pipe itself never waits. Role selection and certificate contents are checked
 * separately, without a pipe.
 */
#include "agent/p2p/rtc/dtls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dtls_test {

using namespace tavrel::agent::p2p::rtc;
using namespace std::chrono_literals;

// Makes a fresh certificate on every call instead of taking the process-wide one, so two peers in
// one test have different fingerprints.
std::shared_ptr<const DtlsCertificate> dtls_make_certificate() { return DtlsCertificate::generate().value(); }

// Two sessions joined by an in-memory pipe that can drop datagrams and records every one it carries.
struct DtlsPipe {
  // Both certificates are member initialisers, so they exist before the constructor body runs. It
  // needs the two together, because each session is given the fingerprint of the other's.
  std::shared_ptr<const DtlsCertificate> client_cert = dtls_make_certificate();
  std::shared_ptr<const DtlsCertificate> server_cert = dtls_make_certificate();
  std::unique_ptr<DtlsSession> client;
  std::unique_ptr<DtlsSession> server;
  // Asked once per datagram, with the sender and a zero-based count kept separately for each
  // direction. Returning true loses the datagram.
  std::function<bool(bool from_client, std::size_t index)> drop = [](bool, std::size_t) { return false; };
  std::vector<std::vector<std::uint8_t>> carried;
  std::size_t sent_by_client = 0;
  std::size_t sent_by_server = 0;

  DtlsPipe() {
    client = std::make_unique<DtlsSession>(DtlsRole::kClient, client_cert, server_cert->fingerprint());
    server = std::make_unique<DtlsSession>(DtlsRole::kServer, server_cert, client_cert->fingerprint());
  }

  // Drains the client, then the server, and repeats until a full round moves nothing. Delivering a
  // datagram can queue a reply, so a single pass would not do. The cap of 100 rounds turns an
  // endless back-and-forth into a test failure instead of a hang.
  void exchange() {
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      while (auto d = client->poll_transmit()) {
        moved = true;
        // Recorded before the drop decision, so the size checks on carried cover lost datagrams
        // too.
        carried.push_back(*d);
        if (!drop(true, sent_by_client++)) server->handle_datagram(*d);
      }
      while (auto d = server->poll_transmit()) {
        moved = true;
        carried.push_back(*d);
        if (!drop(false, sent_by_server++)) client->handle_datagram(*d);
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the sessions never went quiet";
  }

  // Returns when the pipe is quiet, which does not mean connected: after a loss or a refusal the
  // sessions stop short, so callers check the state themselves.
  void handshake() {
    server->start();
    client->start();
    exchange();
  }
};

// The local role complements the remote one. An offer without a setup attribute gives the same
// role as actpass, while an answer must name active or passive, so actpass or nothing there yields
// no role.
TEST(RtcDtls, RolesFollowTheRemoteSetup) {
  struct Case {
    SdpType remote_type;
    std::optional<DtlsSetup> remote_setup;
    std::optional<DtlsRole> role;  // nothing: refused
  };
  const Case cases[] = {
      {SdpType::kOffer, DtlsSetup::kActpass, DtlsRole::kClient},
      {SdpType::kOffer, DtlsSetup::kPassive, DtlsRole::kClient},
      {SdpType::kOffer, DtlsSetup::kActive, DtlsRole::kServer},
      {SdpType::kOffer, std::nullopt, DtlsRole::kClient},
      {SdpType::kAnswer, DtlsSetup::kActive, DtlsRole::kServer},
      {SdpType::kAnswer, DtlsSetup::kPassive, DtlsRole::kClient},
      {SdpType::kAnswer, DtlsSetup::kActpass, std::nullopt},
      {SdpType::kAnswer, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.remote_type) << " setup "
                                    << (c.remote_setup ? dtls_setup_name(*c.remote_setup) : "none"));
    const auto role = dtls_role_for_remote_setup(c.remote_type, c.remote_setup);
    // Presence is compared with an ASSERT first, because the dereferences below need both
    // optionals to hold a value.
    ASSERT_EQ(role.has_value(), c.role.has_value());
    if (c.role) {
      EXPECT_EQ(*role, *c.role);
    }
  }
}

// Works out the fingerprint a second time, straight from the DER bytes, so the class is not
// compared with its own arithmetic.
TEST(RtcDtls, CertificateIsEcdsaP256AndItsFingerprintIsTheDerSha256) {
  const auto cert = dtls_make_certificate();
  EXPECT_EQ(EVP_PKEY_get_base_id(cert->key()), EVP_PKEY_EC);
  EXPECT_EQ(X509_get_signature_nid(cert->x509()), NID_ecdsa_with_SHA256);
  // Given a null pointer, i2d_X509 allocates the buffer itself and stores it here, so it has to be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert->x509(), &der);
  ASSERT_GT(size, 0);
  CertificateFingerprint digest{};
  SHA256(der, static_cast<std::size_t>(size), digest.data());
  OPENSSL_free(der);
  EXPECT_EQ(cert->fingerprint(), digest);
  // One certificate per process.
  EXPECT_EQ(DtlsCertificate::process_certificate().value(), DtlsCertificate::process_certificate().value());
  // Separately generated certificates must differ; the mismatch test below relies on this to make
  // a fingerprint that cannot match.
  EXPECT_NE(DtlsCertificate::generate().value()->fingerprint(), cert->fingerprint());
}

TEST(RtcDtls, HandshakeInMemoryCarriesDataBothWaysInSmallDatagrams) {
  DtlsPipe pipe;
  pipe.handshake();
  ASSERT_EQ(pipe.client->state(), DtlsState::kConnected) << pipe.client->failure();
  ASSERT_EQ(pipe.server->state(), DtlsState::kConnected) << pipe.server->failure();
  // The server asked for the client's certificate: otherwise it could not have checked it.
  EXPECT_GE(pipe.carried.size(), 4u);

  const std::vector<std::uint8_t> ping(1160, 0x5a);
  ASSERT_TRUE(pipe.client->send(ping).has_value());
  ASSERT_TRUE(pipe.server->send(std::vector<std::uint8_t>{1, 2, 3}).has_value());
  pipe.exchange();
  // The payload must come back from a single poll with its boundaries intact, and the empty poll
  // further down shows that nothing was delivered twice.
  EXPECT_EQ(pipe.server->poll_received(), ping);
  EXPECT_EQ(pipe.client->poll_received(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(pipe.server->poll_received().has_value());
  for (const auto& datagram : pipe.carried) EXPECT_LE(datagram.size(), kDtlsMtu);

  // The server learns of the close only from what the client sends, so the pipe must run once more
  // before its state is read.
  pipe.client->close();
  pipe.exchange();
  EXPECT_EQ(pipe.server->state(), DtlsState::kClosed);
  EXPECT_FALSE(pipe.client->send(ping).has_value());
}

// Runs once with the client and once with the server holding the wrong expectation, since each
// side checks its peer independently.
TEST(RtcDtls, AFingerprintOtherThanTheSignalledOneFailsTheCheckingSide) {
  for (const bool client_checks_wrong : {true, false}) {
    SCOPED_TRACE(client_checks_wrong ? "client expects another certificate" : "server expects another certificate");
    DtlsPipe pipe;
    const auto stranger = dtls_make_certificate();
    // A reference to the pipe's own pointer, so the assignment swaps the session in place before
    // the handshake. Role and certificate stay the same; only the expected fingerprint changes.
    auto& wrong = client_checks_wrong ? pipe.client : pipe.server;
    wrong = std::make_unique<DtlsSession>(client_checks_wrong ? DtlsRole::kClient : DtlsRole::kServer,
                                          client_checks_wrong ? pipe.client_cert : pipe.server_cert,
                                          stranger->fingerprint());
    pipe.handshake();
    EXPECT_EQ(wrong->state(), DtlsState::kFailed);
    EXPECT_EQ(wrong->failure(), "DTLS peer certificate does not match the signalled fingerprint");
    EXPECT_FALSE(wrong->send(std::vector<std::uint8_t>{1}).has_value());
    auto& other = client_checks_wrong ? pipe.server : pipe.client;
    // Only "not connected" is required here, so the check holds whether this side has failed or is
    // still handshaking.
    EXPECT_NE(other->state(), DtlsState::kConnected);
  }
}

// The null certificate leaves the client with nothing to present. The server must refuse it, and
// the client must end up failed as well instead of waiting.
TEST(RtcDtls, APeerWithoutCertificateFailsTheHandshake) {
  DtlsPipe pipe;
  pipe.client = std::make_unique<DtlsSession>(DtlsRole::kClient, nullptr, pipe.server_cert->fingerprint());
  pipe.handshake();
  EXPECT_EQ(pipe.server->state(), DtlsState::kFailed);
  EXPECT_NE(pipe.server->failure().find("DTLS handshake failed"), std::string::npos) << pipe.server->failure();
  EXPECT_EQ(pipe.client->state(), DtlsState::kFailed);
}

TEST(RtcDtls, ADroppedFlightIsRetransmittedAfterTheTimer) {
  DtlsPipe pipe;
  // The server's first flight (hello, certificate, request, done) is lost once, record by record.
  std::size_t first_flight = 0;
  // first_flight is both counter and switch: it counts lost server datagrams until the test sets
  // it to SIZE_MAX, after which everything passes. The capture is by reference, so that later
  // assignment reaches the installed function.
  pipe.drop = [&first_flight](bool from_client, std::size_t) {
    if (from_client || first_flight == SIZE_MAX) return false;
    ++first_flight;
    return true;
  };
  // Taken before the handshake, so the time measured from here is at least as long as the
  // retransmission timer has run.
  const auto start = std::chrono::steady_clock::now();
  pipe.handshake();
  // Without a lost datagram the rest would prove nothing. The count has to be read before SIZE_MAX
  // overwrites it.
  ASSERT_GE(first_flight, 1u);
  first_flight = SIZE_MAX;
  ASSERT_EQ(pipe.client->state(), DtlsState::kHandshaking);

  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = pipe.client->next_deadline(asked);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(*deadline - asked, kDtlsInitialRetransmit);
  EXPECT_GT(*deadline - asked, 0ms);
  // Remembered so the check after the loop can show that the client itself sent again.
  const auto sent_before = pipe.sent_by_client;
  // The timer runs on the real clock: wait it out, bounded.
  while (pipe.client->state() == DtlsState::kHandshaking && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(10ms);
    // Called on each 10 ms turn, also before the timer is due. A retransmission that came too
    // early would end the loop early and fail the elapsed-time check below.
    pipe.client->handle_timeout();
    pipe.server->handle_timeout();
    pipe.exchange();
  }
  // OpenSSL counts a timer with less than 15 ms left as run out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDtlsInitialRetransmit - 15ms);
  EXPECT_GT(pipe.sent_by_client, sent_before);
  EXPECT_EQ(pipe.client->state(), DtlsState::kConnected) << pipe.client->failure();
  EXPECT_EQ(pipe.server->state(), DtlsState::kConnected) << pipe.server->failure();
  for (const auto& datagram : pipe.carried) EXPECT_LE(datagram.size(), kDtlsMtu);
}

TEST(RtcDtls, DatagramsThatAreNotDtlsRecordsChangeNothing) {
  DtlsPipe pipe;
  pipe.handshake();
  ASSERT_EQ(pipe.server->state(), DtlsState::kConnected);
  const std::vector<std::vector<std::uint8_t>> junk = {
      {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3},  // application data record too short for its tag
      {0x16, 0xfe, 0xfd},                                        // cut header
      {0x15, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 10, 0, 18, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
      std::vector<std::uint8_t>(1200, 0x17),
  };
  // Incremented before each send, so the four rounds carry 1, 2, 3 and 4, and a message left over
  // from an earlier round cannot pass for the current one.
  std::uint8_t marker = 0;
  for (const auto& d : junk) {
    SCOPED_TRACE(testing::Message() << "junk of " << d.size() << " bytes");
    // Handed straight to the server, past the pipe, so the junk is neither counted nor recorded.
    pipe.server->handle_datagram(d);
    EXPECT_EQ(pipe.server->state(), DtlsState::kConnected) << pipe.server->failure();
    ASSERT_TRUE(pipe.client->send(std::vector<std::uint8_t>{++marker}).has_value());
    pipe.exchange();
    EXPECT_EQ(pipe.server->poll_received(), (std::vector<std::uint8_t>{marker}));
  }
}

// A datagram may carry records OpenSSL must not see next to ones it must read: the readable ones
// still arrive, in order, whether the unreadable one sits between them or is cut off at the end.
TEST(RtcDtls, ReadableRecordsSurviveUnreadableOnesInTheSameDatagram) {
  DtlsPipe pipe;
  pipe.handshake();
  ASSERT_EQ(pipe.server->state(), DtlsState::kConnected);
  // Sends one byte and takes the resulting output from the client without delivering it, so the
  // test can pack the records into datagrams of its own.
  const auto records_of = [&pipe](std::uint8_t marker) {
    EXPECT_TRUE(pipe.client->send(std::vector<std::uint8_t>{marker}).has_value());
    std::vector<std::uint8_t> bytes;
    while (auto d = pipe.client->poll_transmit()) bytes.insert(bytes.end(), d->begin(), d->end());
    return bytes;
  };
  const std::vector<std::uint8_t> short_record = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3};
  const std::vector<std::uint8_t> cut_record = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 12, 0, 40, 1, 2};
  const auto first = records_of(1);
  const auto second = records_of(2);
  const auto third = records_of(3);

  // Layout: first, short record, second, cut record. The cut one goes last, because a record that
  // ends early leaves no boundary where another could begin.
  std::vector<std::uint8_t> mixed = first;
  mixed.insert(mixed.end(), short_record.begin(), short_record.end());
  mixed.insert(mixed.end(), second.begin(), second.end());
  mixed.insert(mixed.end(), cut_record.begin(), cut_record.end());
  pipe.server->handle_datagram(mixed);
  EXPECT_EQ(pipe.server->poll_received(), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(pipe.server->poll_received(), (std::vector<std::uint8_t>{2}));

  // A second datagram shows that the cut record at the end of the previous one left the server
  // able to read on.
  std::vector<std::uint8_t> cut_at_end = third;
  cut_at_end.insert(cut_at_end.end(), cut_record.begin(), cut_record.end());
  pipe.server->handle_datagram(cut_at_end);
  EXPECT_EQ(pipe.server->poll_received(), (std::vector<std::uint8_t>{3}));
  EXPECT_FALSE(pipe.server->poll_received().has_value());
  EXPECT_EQ(pipe.server->state(), DtlsState::kConnected) << pipe.server->failure();
}

}  // namespace dtls_test
