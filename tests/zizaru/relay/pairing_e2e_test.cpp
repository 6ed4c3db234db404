// Pairing between whole agents from fresh data directories, with the invite payload published to
// and resolved from the test relay's short-link routes over loopback HTTPS.

#include <gtest/gtest.h>

#include <sodium.h>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/use_cases/pairing_code_initiate.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "crypto/ephemeral.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/zizaru/relay/short_link_fixture.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using test::ShortLinkRoute;

// Drives whole agents through pairing by invite link and by pairing code. In the invite tests one
// agent creates a link, which publishes a payload to the test relay; another resolves the URL and
// answers; the answer goes through through_wire and the inviter completes it. Each agent has its
// own database, while the clock and the relay routes are shared, so a clock move reaches every
// agent in a test. An agent can create or resolve links only after connect has given it a client,
// which SetUp does for alice and bob and a test must do for further agents.
class PairingE2E : public test::ShortLinkRelayFixture {
 protected:
  void SetUp() override {
    connect(alice);
    connect(bob);
  }

  // What the relay client does once connected: one client per agent, in both roles.
  void connect(test::PairingAgent& agent) {
    auto client = make_client(agent.mailbox());
    run(agent.create->set_short_link_publisher(client));
    // The completing side needs the client too: using up a link's last use sends a delete for its
    // lookup id to the relay.
    run(agent.complete->set_short_link_publisher(client));
    run(agent.respond->set_short_link_resolver(client));
  }

  protocol::PairingFrame through_wire(const protocol::Frame& reply) { return test::pairing_result_through_wire(reply); }

  // Checks one direction only, so callers run it twice with the agents swapped. A failed ASSERT
  // here leaves this helper but not the calling test.
  void expect_messages_open(test::PairingAgent& from, test::PairingAgent& to) {
    protocol::PlaintextPayload payload;
    payload.body = {104, 105};
    auto envelope = run(from.crypto->encrypt(to.mailbox(), payload));
    ASSERT_TRUE(envelope) << envelope.error().display();
    auto opened = run(to.crypto->decrypt(*envelope));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->body, (std::vector<std::uint8_t>{104, 105}));
  }

  // An answer names its link by token, while completion takes a link id; this finds the id among
  // the inviter's active links. Look it up before completing, while the link is still active.
  std::string link_of(test::PairingAgent& inviter, const std::string& token) {
    const auto active = run(inviter.links->list_active()).value();
    for (const auto& row : active) {
      if (row.token == token) return row.link_id;
    }
    return "";
  }

  // Runs `sql` on this agent's own database. The two dereferences unwrap the connection result and
  // then the query value, both unchecked, so pass only statements that yield a row, as SELECT
  // COUNT(*) does even on an empty table.
  std::int64_t count(test::PairingAgent& agent, const std::string& sql) {
    auto n = agent.db->with_connection([&](Connection& c) { return c.query_value<std::int64_t>(sql); });
    return **n;
  }

  test::PairingAgent alice{clock};
  test::PairingAgent bob{clock};
};

TEST_F(PairingE2E, HttpsInviteFullPath) {
  auto invite = run(alice.create->create_invite_link(1, std::nullopt));
  ASSERT_TRUE(invite) << invite.error().display();
  const std::string prefix = std::string(kInviteSiteOrigin) + "/i#";
  ASSERT_TRUE(invite->url.starts_with(prefix));
  // The token is the 34 characters after the '#'. A URL fragment is not part of an HTTP request,
  // so opening the link does not send it to the site.
  EXPECT_EQ(invite->url.size(), prefix.size() + 34);
  // Reads the row back from storage, so the publish state and lookup id checked below are the
  // persisted ones.
  auto stored = run(alice.links->get_link(invite->row.link_id)).value();
  EXPECT_EQ(stored->publish_state, "published");
  ASSERT_TRUE(stored->lookup_id);
  // The hex form is both the key in the relay's store and the last path segment of the resolve and
  // delete requests.
  const std::string lookup_hex = base::hex_encode(*stored->lookup_id);
  auto published = routes.store().find(lookup_hex);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->mailbox_id, base::hex_encode(alice.mailbox()));
  // The URL's token never reaches the relay: only the lookup id and the sealed payload do.
  for (const auto& request : routes.requests()) {
    // Covers the requests made so far, which means the publishing side; Bob has not resolved yet.
    EXPECT_EQ(request.body.find(invite->url.substr(prefix.size())), std::string::npos);
  }

  auto answer = run(bob.respond->respond_to_invite(invite->url));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_EQ(routes.requests(ShortLinkRoute::kResolve).size(), 1u);
  EXPECT_EQ(routes.requests(ShortLinkRoute::kResolve)[0].target, "/api/v1/invite/resolve/" + lookup_hex);
  const protocol::PairingFrame result = through_wire(answer->reply);
  const std::string link_id = link_of(alice, result.pairing_code);
  ASSERT_EQ(link_id, invite->row.link_id);
  auto contact = run(alice.complete->complete_invite_pairing(link_id, result));
  ASSERT_TRUE(contact) << contact.error().display();

  // Bob's contact was stored when he answered and Alice's when she completed, so each side must
  // hold exactly one contact and one set of pairing keys.
  for (auto* side : {&alice, &bob}) {
    auto contacts = run(side->contacts->list_contacts()).value();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].pairing_state, "paired");
    EXPECT_EQ(count(*side, "SELECT COUNT(*) FROM contacts WHERE pairing_source = 'invite_link'"), 1);
    EXPECT_EQ(count(*side, "SELECT COUNT(*) FROM pairing_keys"), 1);
  }
  EXPECT_EQ(run(alice.contacts->get_contact(*contact)).value()->mailbox_id, base::hex_encode(bob.mailbox()));
  expect_messages_open(alice, bob);
  expect_messages_open(bob, alice);
  // One use of one: the link is exhausted and the relay has dropped the lookup id.
  EXPECT_EQ(run(alice.links->get_link(invite->row.link_id)).value()->state, InviteLinkState::Exhausted);
  // Checked right after completion returns, so the relay's delete must have finished by then.
  EXPECT_FALSE(routes.store().find(lookup_hex));
  ASSERT_EQ(routes.requests(ShortLinkRoute::kDelete).size(), 1u);
  EXPECT_EQ(routes.requests(ShortLinkRoute::kDelete)[0].target, "/api/v1/invite/" + lookup_hex);
}

TEST_F(PairingE2E, HttpsSingleUseLink) {
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  test::PairingAgent carol(clock);
  connect(carol);
  // Carol resolves and answers before Bob's answer is completed, and is completed after it.
  auto carol_answer = run(carol.respond->respond_to_invite(invite.url));
  ASSERT_TRUE(carol_answer) << carol_answer.error().display();
  // Both invitees can answer a one-use link, because the use is spent at completion and the
  // payload stays on the relay until then. Whichever answer is completed first wins, not whichever
  // was made first.
  auto bob_answer = run(bob.respond->respond_to_invite(invite.url)).value();
  ASSERT_TRUE(run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(bob_answer.reply))));
  EXPECT_TRUE(routes.store().snapshot().empty());
  auto late = run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(carol_answer->reply)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "invite link: link is Exhausted");
  // The refused completion must leave no contact behind on Alice's side, although Carol already
  // holds one for Alice.
  EXPECT_FALSE(run(alice.contacts->get_by_pubkey(carol.public_key())).value());
  EXPECT_EQ(run(carol.contacts->list_contacts()).value().size(), 1u);  // the invitee pairs before it answers
  // A newcomer now finds no payload on the relay.
  test::PairingAgent dave(clock);
  connect(dave);
  // Started rather than run to its end, because the resolve sleeps on the manual clock between
  // attempts and this thread has to advance it.
  auto gone = start(dave.respond->respond_to_invite(invite.url));
  for (auto wait : {500ms, 1000ms, 2000ms}) {
    // Each advance must wait until the resolve is asleep; time moved before the sleep begins would
    // not count towards it. The three waits double and add up to 3500 ms of manual time, after
    // which the resolve gives up.
    ASSERT_TRUE(wait_for_sleeper());
    clock.advance(wait);
  }
  auto refused = finish(std::move(gone));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("cross-edge sync"), std::string::npos);
}

TEST_F(PairingE2E, HttpsRelayPartialDeleteStillPairs) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::complete_invite_pairing=error");
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  auto answer = run(bob.respond->respond_to_invite(invite.url)).value();
  // Scripted only now, so that publishing and resolving go through normally and just the clean-up
  // after pairing fails.
  routes.script(ShortLinkRoute::kDelete, {503, R"({"code":"invite_delete_local_failed"})"});
  auto contact = run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(answer.reply)));
  ASSERT_TRUE(contact) << contact.error().display();
  EXPECT_TRUE(run(alice.contacts->get_contact(*contact)).value());
  const auto events = capture.events();
  // The failed delete shows up as a single error event, not as a failed pairing. It carries the
  // lookup id, which the row still holds after completion.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kError);
  const auto row = run(alice.links->get_link(invite.row.link_id)).value();
  EXPECT_EQ(events[0].field("lookup_id"), base::hex_encode(*row->lookup_id));
}

TEST_F(PairingE2E, HttpsReplacingPublisherWaitsForCleanup) {
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  auto answer = run(bob.respond->respond_to_invite(invite.url)).value();
  // The 400 ms delay keeps the delete in flight long enough for the publisher to be replaced
  // meanwhile.
  routes.script(ShortLinkRoute::kDelete, {200, "{}", 400ms});
  auto completing = start(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(answer.reply)));
  // Without this wait the publisher could be removed before the delete was sent, and there would
  // be nothing to wait for.
  ASSERT_TRUE(relay.wait_until([&] { return routes.requests(ShortLinkRoute::kDelete).size() == 1; }));
  // The relay client replacing the publisher (here: removing it) waits for the delete in flight.
  const auto begun = std::chrono::steady_clock::now();
  run(alice.complete->set_short_link_publisher(nullptr));
  // The limit is below 400 ms because timing starts after the relay has seen the request, when
  // part of the delay may have passed. This is real time, not the manual clock.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  // The 30 s bound is a hang guard before the result is collected.
  EXPECT_EQ(completing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto contact = finish(std::move(completing));
  EXPECT_TRUE(contact) << contact.error().display();
}

TEST_F(PairingE2E, HttpsExpiredLink) {
  // Five uses leave the link far from exhausted, so only its lifetime can refuse the answer. The
  // second argument, 1, sets a lifetime that a 3600 s step uses up.
  auto invite = run(alice.create->create_invite_link(5, 1)).value();
  auto answer = run(bob.respond->respond_to_invite(invite.url)).value();
  clock.set_system(clock.system_now() + 3600s);
  auto late = run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(answer.reply)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "expired");
  // The late attempt also leaves the stored link marked as expired, and no contact is created.
  EXPECT_EQ(run(alice.links->get_link(invite.row.link_id)).value()->state, InviteLinkState::Expired);
  EXPECT_TRUE(run(alice.contacts->list_contacts()).value().empty());
}

TEST_F(PairingE2E, HttpsRefusals) {
  // No publisher: nothing stored.
  test::PairingAgent lonely(clock);
  EXPECT_EQ(run(lonely.create->create_invite_link(std::nullopt, std::nullopt)).error().display(),
            "invite link: Tavrel is not connected to the network. Please try again later.");
  // The missing publisher is noticed before the row is written, unlike the relay refusal below,
  // which comes after it.
  EXPECT_EQ(count(lonely, "SELECT COUNT(*) FROM invite_links"), 0);
  // The relay refuses the publish (no recovery installed): the row is left revoked.
  routes.script(ShortLinkRoute::kPublish, {403, "token refused"});
  EXPECT_EQ(run(alice.create->create_invite_link(1, std::nullopt)).error().display(),
            "invite link: publish failed (403 Forbidden): token refused");
  EXPECT_EQ(count(alice, "SELECT COUNT(*) FROM invite_links WHERE state = 'revoked'"), 1);
  // Together with the count above, this shows that the one row stored is the revoked one.
  EXPECT_EQ(count(alice, "SELECT COUNT(*) FROM invite_links"), 1);
  // No resolver.
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  // The URL is good, since Alice's second attempt published normally; the error comes from lonely
  // having no resolver.
  EXPECT_EQ(run(lonely.respond->respond_to_invite(invite.url)).error().display(),
            "invite link: Tavrel is not connected to the network. Cannot resolve short invite link.");
}

TEST_F(PairingE2E, HttpsForgedAnswers) {
  auto invite = run(alice.create->create_invite_link(2, std::nullopt)).value();
  const protocol::PairingFrame bob_frame = through_wire(run(bob.respond->respond_to_invite(invite.url)).value().reply);
  // Baseline for showing that refused answers spend no use.
  const auto links_before = count(alice, "SELECT COUNT(*) FROM invite_links WHERE use_count = 0");

  protocol::PairingFrame wrong_mailbox = bob_frame;
  (*wrong_mailbox.mailbox_id)[0] ^= 1;
  // Refused before any read: even an unknown link id gives the mailbox error.
  EXPECT_EQ(run(alice.complete->complete_invite_pairing("no-such-link", wrong_mailbox)).error().display(),
            "invite link: bob mailbox_id mismatch");

  // A binding that Bob signed over his own mailbox rather than Alice's.
  const SigningKey bob_key = run(bob.identity->load_signing_key()).value();
  protocol::PairingFrame own_binding = bob_frame;
  const protocol::MailboxId bob_mailbox = bob.mailbox();
  // The key, ephemeral key and timestamp are all genuine and only the mailbox differs, so the
  // signature is well formed but fails against Alice's mailbox. An invite answer has to be bound
  // to the inviter's mailbox.
  const auto signature = sign_ephemeral_binding(bob_key, *own_binding.eph_pubkey, bob_mailbox, *own_binding.timestamp);
  own_binding.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  EXPECT_EQ(run(alice.complete->complete_invite_pairing(invite.row.link_id, own_binding)).error().display(),
            "signature verification failed");
  EXPECT_EQ(count(alice, "SELECT COUNT(*) FROM invite_links WHERE use_count = 0"), links_before);
  EXPECT_TRUE(run(alice.contacts->list_contacts()).value().empty());

  // A chain key that is not Bob's own: the contact's Tavrel ID comes from his public key.
  protocol::PairingFrame other_chain = bob_frame;
  // The binding signature covers the ephemeral key, mailbox and timestamp but not the chain key,
  // so this altered frame still passes and pairing succeeds.
  randombytes_buf(other_chain.chain_pubkey->data(), 32);
  ASSERT_TRUE(run(alice.complete->complete_invite_pairing(invite.row.link_id, other_chain)));
  auto bob_row = run(alice.contacts->get_by_pubkey(*bob_frame.pubkey)).value();
  ASSERT_TRUE(bob_row);
  EXPECT_EQ(bob_row->tavrel_id, derive_tavrel_id(*bob_frame.pubkey));
  // The random chain key is discarded: the stored one equals Bob's public key.
  EXPECT_EQ(*bob_row->chain_pubkey, std::vector<std::uint8_t>(bob_frame.pubkey->begin(), bob_frame.pubkey->end()));
}

// Pairs without the relay, calling the primitives by hand on Bob's side. Both ends must reach the
// same secret before either accepts.
TEST_F(PairingE2E, PairingCodePrimitives) {
  // Alice starts; her register frame crosses the wire.
  auto created = run(pairing_code_initiate(*alice.identity, *alice.codes));
  ASSERT_TRUE(created) << created.error().display();
  auto alice_bytes = protocol::encode_frame(created->frame).value();
  // From here on Bob's side uses only the decoded frame, so every field he needs must survive
  // encoding.
  const auto alice_frame = *protocol::decode_frame(alice_bytes).value().get_if<protocol::PairingFrame>();

  // Bob checks Alice's binding, makes his own pair and binding, and agrees the secret.
  ASSERT_TRUE(verify_ephemeral_binding(*alice_frame.pubkey, *alice_frame.eph_pubkey, *alice_frame.mailbox_id,
                                       *alice_frame.timestamp,
                                       std::span<const std::uint8_t, 64>(alice_frame.eph_signature->data(), 64)));
  crypto::EphemeralKeyPair bob_pair = crypto::generate_ephemeral();
  const SigningKey bob_key = run(bob.identity->load_signing_key()).value();
  const protocol::MailboxId bob_mailbox = bob.mailbox();
  const std::uint64_t now = clock.unix_seconds_now();
  // In the code flow each side signs over its own mailbox, unlike an invite answer, which is bound
  // to the inviter's.
  const auto bob_signature = sign_ephemeral_binding(bob_key, bob_pair.public_key, bob_mailbox, now);
  auto bob_secret = crypto::ephemeral_dh(bob_pair.secret, *alice_frame.eph_pubkey);
  ASSERT_TRUE(bob_secret);

  // Alice takes her pair, checks Bob's binding and agrees the same secret.
  auto alice_pair = alice.codes->take_ephemeral(created->code);
  ASSERT_TRUE(alice_pair);
  ASSERT_TRUE(verify_ephemeral_binding(bob.public_key(), bob_pair.public_key, bob_mailbox, now, bob_signature));
  auto alice_secret = crypto::ephemeral_dh(alice_pair->secret, bob_pair.public_key);
  ASSERT_TRUE(alice_secret);
  // Each side combined its own secret with the other's public key, which must give equal bytes.
  // They are copied into vectors because std::span has no equality operator.
  ASSERT_EQ(std::vector<std::uint8_t>(alice_secret->span().begin(), alice_secret->span().end()),
            std::vector<std::uint8_t>(bob_secret->span().begin(), bob_secret->span().end()));

  // Each side passes the other's public key and chain key with the shared secret. The messages
  // below open in both directions only if the two calls set up matching keys.
  ASSERT_TRUE(run(alice.accept->accept_pairing(bob.public_key(), alice_secret->span(), std::nullopt, std::nullopt,
                                               "pairing_code", bob.public_key())));
  ASSERT_TRUE(run(bob.accept->accept_pairing(*alice_frame.pubkey, bob_secret->span(), std::nullopt, std::nullopt,
                                             "pairing_code", *alice_frame.chain_pubkey)));
  expect_messages_open(alice, bob);
  expect_messages_open(bob, alice);
}

}  // namespace
}  // namespace tavrel::agent
