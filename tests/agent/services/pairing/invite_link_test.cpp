/*
 * Exercises invite links against agents with real databases: the limits on creating links, the
 * states a link passes through, concurrent claims, and pairings that succeed, fail halfway or come
 * too late. The first tests call the links service directly; the later ones join alice and bob
 * through one MemoryShortLinks, so that what create publishes, respond resolves. Bob's answer
 * returns to alice as a frame, and complete_invite_pairing claims a use and stores the contact.
 * Where time matters a ManualClock is moved by hand, and SQL run on an agent's database sets up
 * states and failures that the services would not bring about by themselves.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <map>
#include <mutex>
#include <thread>

#include "agent/identity/tavrel_id.hpp"
#include "agent/security/patterns.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::agent {
namespace {

using test::run;
using namespace std::chrono_literals;

// The relay's short-link store in memory: publish keeps the payload, resolve returns it.
struct MemoryShortLinks final : ShortLinkPublisher, ShortLinkResolver {
  // Each coroutine holds this for its whole body. None of them awaits anything, so the lock is not
  // carried across a suspension.
  std::mutex mutex;
  std::map<LookupId, std::vector<std::uint8_t>> store;
  // While set, publish fails with this error before touching the store, which stands for a relay
  // that refuses; reset it to let publishing succeed again.
  std::optional<AgentError> refuse_publish;
  boost::asio::awaitable<Result<void>> publish(LookupId id, protocol::MailboxId, std::vector<std::uint8_t> c,
                                               std::uint64_t) override {
    std::lock_guard lock(mutex);
    if (refuse_publish) co_return fail(*refuse_publish);
    // A second publish under the same id replaces the payload. The other arguments are ignored, so
    // an entry stays until remove erases it.
    store[id] = std::move(c);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> remove(LookupId id, protocol::MailboxId) override {
    std::lock_guard lock(mutex);
    // Removing an id that is not stored succeeds too.
    store.erase(id);
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<ResolveResponse>> resolve(LookupId id) override {
    std::lock_guard lock(mutex);
    auto it = store.find(id);
    if (it == store.end()) co_return fail(AgentError(AgentErrorKind::kInviteLink, "resolve failed (404 Not Found)"));
    // The payload is copied and the entry stays, so several parties can resolve the same link.
    co_return ResolveResponse{it->second, 0};
  }
};

// Needs an agent that has an identity, because both the loading and the key are taken as given.
SigningKey key_of(test::PairingAgent& a) { return run(a.identity->load_signing_key()).value(); }

TEST(InviteLink, LimitsAndBounds) {
  base::ManualClock clock;
  test::PairingAgent a(clock);
  const SigningKey key = key_of(a);
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(run(a.links->create_link(1, std::nullopt, key)));
  auto thirtieth = run(a.links->create_link(1, std::nullopt, key));
  ASSERT_TRUE(thirtieth);
  // The loop made 29 links and the checked call one more, so 30 are active and this 31st call is
  // refused.
  EXPECT_EQ(run(a.links->create_link(1, std::nullopt, key)).error().display(), "rate limited: max 30 active links");
  // Published links in the last hour: revoke them so only the hourly rule can refuse.
  ASSERT_TRUE(a.db->execute("UPDATE invite_links SET state = 'revoked', publish_state = 'published'"));
  EXPECT_EQ(run(a.links->create_link(1, std::nullopt, key)).error().display(), "rate limited: max 30 links/hour");
  clock.advance(3600s);  // created exactly 3,600 s ago no longer counts
  clock.set_system(clock.system_now() + 3600s);
  ASSERT_TRUE(run(a.links->create_link(1, std::nullopt, key)));

  struct Case {
    std::optional<std::uint32_t> max_uses;
    std::uint32_t stored;
  };
  // No value means the maximum of 500, and larger values are cut to it: 4,000,000,000 is stored as
  // 500. An explicit 0 stays 0 and is not read as "no value".
  for (const Case c : {Case{std::nullopt, 500}, Case{0, 0}, Case{499, 499}, Case{500, 500}, Case{4'000'000'000u, 500}}) {
    // Emptying the table keeps the links of earlier cases from counting towards the limits.
    ASSERT_TRUE(a.db->execute("DELETE FROM invite_links"));
    EXPECT_EQ(run(a.links->create_link(c.max_uses, std::nullopt, key))->row.max_uses, c.stored);
  }
  // Lifetimes are in seconds: no value gives 604,800 (7 days), 1 hour gives 3,600, and an explicit
  // 0 gives a link whose expiry equals its creation time.
  for (auto [hours, lifetime] : {std::pair{std::optional<std::uint32_t>{}, 604'800}, std::pair{std::optional<std::uint32_t>{1}, 3600},
                                 std::pair{std::optional<std::uint32_t>{0}, 0}}) {
    auto link = run(a.links->create_link(std::nullopt, hours, key)).value();
    EXPECT_EQ(link.row.expires_at - link.row.created_at, lifetime);
  }
}

// At most 100 published links a day: the 101st within 24 hours is refused though no hour holds 30,
// and links created exactly 24 hours ago no longer count.
TEST(InviteLink, HundredPublishedLinksADay) {
  base::ManualClock clock;
  test::PairingAgent a(clock);
  const SigningKey key = key_of(a);
  // Four rounds of 25 make 100 links while each round stays below the 30 allowed per hour.
  for (int hour = 0; hour < 4; ++hour) {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(run(a.links->create_link(1, std::nullopt, key))) << hour << " " << i;
    // Published, and revoked so that the limit of active links stays out of the way.
    ASSERT_TRUE(a.db->execute("UPDATE invite_links SET state = 'revoked', publish_state = 'published'"));
    clock.advance(3600s);
  }
  auto refused = run(a.links->create_link(1, std::nullopt, key));
  ASSERT_FALSE(refused) << "the 101st link of the day was created";
  EXPECT_EQ(refused.error().display(), "rate limited: max 100 links/day");
  // The rounds already moved the clock by 4 × 3,600 = 14,400 s. The remaining 72,000 s make the
  // first 25 links exactly 86,400 s old, so they drop out, 75 still count, and a new link fits.
  clock.advance(86400s - 4 * 3600s);
  EXPECT_TRUE(run(a.links->create_link(1, std::nullopt, key)));
}

TEST(InviteLink, TransitionsAndSecret) {
  base::ManualClock clock;
  test::PairingAgent a(clock);
  const SigningKey key = key_of(a);
  auto link = run(a.links->create_link(2, std::nullopt, key)).value();
  // The two are not interchangeable: use_link finds a link by its token, while revoke_link,
  // get_link and ephemeral_secret take the link_id.
  EXPECT_NE(link.row.link_id, link.row.token);
  EXPECT_TRUE(check_invite_fragment(link.fragment, clock.unix_seconds_now()));
  // The sealed secret opens to the secret behind ephemeral_pubkey.
  auto sealed = run(a.links->ephemeral_secret(link.row.link_id)).value();
  // 24 bytes of nonce, 32 bytes of secret and a 16-byte authentication tag make 72.
  ASSERT_EQ(sealed.size(), 72u);
  const crypto::Key32 k = invite_secret_key(key);
  const std::span<const std::uint8_t> all(sealed);
  // The nonce is stored in front of the ciphertext. Opening needs the key derived from the agent's
  // signing key and the same label as sealing; a mismatch in either fails authentication.
  auto secret = aead_decrypt(k.span(), all.first<24>(), all.subspan(24), label_bytes("eph-secret")).value();
  protocol::PublicKey pub{};
  // Recomputes the X25519 public key from the opened secret, which proves that the stored secret
  // belongs to the key handed out in the link.
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  EXPECT_EQ(pub, link.fragment.eph_pub);

  // With max_uses 2 the first claim leaves the link active at count 1. The second reaches the
  // limit and sets Exhausted in the same call, so the third is refused.
  auto first = run(a.links->use_link(link.row.token)).value();
  EXPECT_EQ(first.use_count, 1u);
  EXPECT_EQ(first.state, InviteLinkState::Active);
  auto second = run(a.links->use_link(link.row.token)).value();
  EXPECT_EQ(second.state, InviteLinkState::Exhausted);
  EXPECT_EQ(run(a.links->use_link(link.row.token)).error().display(), "invite link: link is Exhausted");
  // An exhausted link is final and cannot be revoked. This message spells the state in lower case,
  // while use_link writes it capitalised; both texts are pinned here.
  EXPECT_EQ(run(a.links->revoke_link(link.row.link_id)).error().display(),
            "invite link: cannot revoke link in state exhausted");
  EXPECT_EQ(run(a.links->use_link("nope")).error().display(), "not found: invite link not found");
  EXPECT_EQ(run(a.links->revoke_link("nope")).error().display(), "not found: link not found");
  EXPECT_EQ(run(a.links->ephemeral_secret("nope")).error().display(), "not found: link not found");
  // Unlike the calls above, get_link treats an unknown id as a successful lookup with an empty
  // value, so callers must check both layers.
  EXPECT_FALSE(run(a.links->get_link("nope")).value());

  auto other = run(a.links->create_link(5, 1, key)).value();
  ASSERT_TRUE(run(a.links->revoke_link(other.row.link_id)));
  // Revoking again is no error, so a caller may repeat the call without first reading the state.
  ASSERT_TRUE(run(a.links->revoke_link(other.row.link_id)));
  EXPECT_EQ(run(a.links->use_link(other.row.token)).error().display(), "invite link: link is Revoked");

  auto expiring = run(a.links->create_link(5, 1, key)).value();
  // The link lives 3,600 s, so this lands on the very second of expires_at. That second already
  // counts as expired.
  clock.set_system(clock.system_now() + 3600s);
  EXPECT_EQ(run(a.links->use_link(expiring.row.token)).error().display(), "expired");
  // After the refused claim the row reads as Expired, not merely as active with a past date.
  EXPECT_EQ(run(a.links->get_link(expiring.row.link_id)).value()->state, InviteLinkState::Expired);

  // Odd column contents read leniently.
  auto odd = run(a.links->create_link(5, 1, key)).value();
  ASSERT_TRUE(a.db->execute("UPDATE invite_links SET state = 'weird', lookup_id = 'text' WHERE link_id = ?1", {odd.row.link_id}));
  auto read = run(a.links->get_link(odd.row.link_id)).value();
  EXPECT_EQ(read->state, InviteLinkState::Active);
  // A lookup_id stored as text instead of bytes reads as absent, so the row still loads.
  EXPECT_EQ(read->lookup_id, std::nullopt);
  // An unknown link_id is accepted here: an update that matches no row still counts as success.
  ASSERT_TRUE(run(a.links->set_publish_state("nope", {1, 2}, "published")));
}

// Sixteen threads compete for five uses. Checking the count and raising it must be one atomic
// step: if two threads could both read 4, a sixth claim would succeed.
TEST(InviteLinkConcurrent, SixteenClaimsFiveUses) {
  test::PairingAgent a;
  const SigningKey key = key_of(a);
  auto link = run(a.links->create_link(5, std::nullopt, key)).value();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // Threads only count successes in an atomic; the assertions wait until all have been joined.
      if (run(a.links->use_link(link.row.token))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  auto row = run(a.links->get_link(link.row.link_id)).value();
  EXPECT_EQ(row->use_count, 5u);
  EXPECT_EQ(row->state, InviteLinkState::Exhausted);
}

// Alice invites and Bob answers, with the relay's store in memory.
struct InviteParties {
  // Declared before the agents, which refer to it: members are built in this order and destroyed
  // in reverse, so the clock outlives both. Moving it moves time for alice and bob alike.
  base::ManualClock clock;
  test::PairingAgent alice{clock};
  test::PairingAgent bob{clock};
  std::shared_ptr<MemoryShortLinks> relay = std::make_shared<MemoryShortLinks>();
  InviteParties() {
    // Alice needs the relay twice, once to publish a new link and once on completion, where the
    // copy of a used-up link is removed. Bob only resolves. The roles are fixed: bob has no
    // publisher and alice no resolver.
    run(alice.create->set_short_link_publisher(relay));
    run(alice.complete->set_short_link_publisher(relay));
    run(bob.respond->set_short_link_resolver(relay));
  }
  protocol::PairingFrame through_wire(const protocol::Frame& reply) { return test::pairing_result_through_wire(reply); }
};

// A pairing that fails after its answer claimed a use gives the use back: the link is active again
// with its count restored (also when the claim had exhausted it), and a later answer pairs through it.
TEST(InviteLink, FailedPairingGivesItsUseBack) {
  for (const std::uint32_t max_uses : {1u, 2u}) {
    SCOPED_TRACE(max_uses);
    InviteParties p;
    auto invite = run(p.alice.create->create_invite_link(max_uses, std::nullopt));
    ASSERT_TRUE(invite) << invite.error().display();
    auto answer = run(p.bob.respond->respond_to_invite(invite->url));
    ASSERT_TRUE(answer) << answer.error().display();
    const protocol::PairingFrame frame = p.through_wire(answer->reply);
    // The trigger aborts the insert into pairing_keys, which comes after the use was claimed, so
    // completion fails at the point where the claim has to be given back. SQLite hands the RAISE
    // text on as the error message.
    ASSERT_TRUE(p.alice.db->execute(
        "CREATE TRIGGER fail_psk BEFORE INSERT ON pairing_keys BEGIN SELECT RAISE(ABORT, 'psk refused'); END"));
    auto failed = run(p.alice.complete->complete_invite_pairing(invite->row.link_id, frame));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database: psk refused");
    auto given_back = run(p.alice.links->get_link(invite->row.link_id)).value();
    EXPECT_EQ(given_back->state, InviteLinkState::Active);
    EXPECT_EQ(given_back->use_count, 0u);

    ASSERT_TRUE(p.alice.db->execute("DROP TRIGGER fail_psk"));
    // The same frame is completed again: the failed attempt must not have spent the answer, only
    // borrowed a use.
    ASSERT_TRUE(run(p.alice.complete->complete_invite_pairing(invite->row.link_id, frame)));
    auto used = run(p.alice.links->get_link(invite->row.link_id)).value();
    EXPECT_EQ(used->use_count, 1u);
    EXPECT_EQ(used->state, max_uses == 1 ? InviteLinkState::Exhausted : InviteLinkState::Active);
  }
}

// A whole invite between two agents, with the relay's store in memory.
struct PairingE2E : ::testing::Test, InviteParties {
  // Encrypts a short message on one side and opens it on the other, which works only if both ended
  // up with matching key material. The ASSERT macros return from this helper only, so the calling
  // test runs on after a failure.
  void expect_messages_open(test::PairingAgent& from, test::PairingAgent& to) {
    protocol::PlaintextPayload payload;
    payload.body = {104, 105};
    auto envelope = run(from.crypto->encrypt(to.mailbox(), payload));
    ASSERT_TRUE(envelope) << envelope.error().display();
    auto opened = run(to.crypto->decrypt(*envelope));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->body, (std::vector<std::uint8_t>{104, 105}));
  }
};

TEST_F(PairingE2E, InviteFullPath) {
  auto invite = run(alice.create->create_invite_link(1, std::nullopt));
  ASSERT_TRUE(invite) << invite.error().display();
  // The invite data follows the # as a URL fragment, the part that browsers do not send to the
  // site.
  const std::string prefix = std::string(kInviteSiteOrigin) + "/i#";
  ASSERT_TRUE(invite->url.starts_with(prefix));
  EXPECT_EQ(invite->url.size(), prefix.size() + 34);
  auto stored = run(alice.links->get_link(invite->row.link_id)).value();
  // Unlike links->create_link, create_invite_link also publishes the payload, so the row must end
  // up marked published and carry the lookup_id it was stored under.
  EXPECT_EQ(stored->publish_state, "published");
  ASSERT_TRUE(stored->lookup_id);

  // The link is wrapped in a sentence to show that respond_to_invite finds it inside surrounding
  // text.
  auto answer = run(bob.respond->respond_to_invite("accept Tavrel invitation: " + invite->url));
  ASSERT_TRUE(answer) << answer.error().display();
  const protocol::PairingFrame result = through_wire(answer->reply);
  auto active = run(alice.links->list_active()).value();
  ASSERT_EQ(active.size(), 1u);
  // The answer names the link by its token, carried in pairing_code. Alice matches it to a row
  // this way and passes that row's link_id to the completion.
  EXPECT_EQ(active[0].token, result.pairing_code);
  auto contact = run(alice.complete->complete_invite_pairing(active[0].link_id, result));
  ASSERT_TRUE(contact) << contact.error().display();

  for (auto* side : {&alice, &bob}) {
    auto contacts = run(side->contacts->list_contacts()).value();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].pairing_state, "paired");
    // The query needs no WHERE because the check above established that there is exactly one
    // contact.
    auto source = side->db->with_connection([](Connection& c) {
      return c.query_value<std::string>("SELECT pairing_source FROM contacts");
    });
    EXPECT_EQ(**source, "invite_link");
    auto keys = side->db->with_connection([](Connection& c) {
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM pairing_keys");
    });
    EXPECT_EQ(**keys, 1);
  }
  expect_messages_open(alice, bob);
  expect_messages_open(bob, alice);
  // max_uses 1: exhausted, and the relay copy is gone.
  EXPECT_EQ(run(alice.links->get_link(invite->row.link_id)).value()->state, InviteLinkState::Exhausted);
  EXPECT_TRUE(relay->store.empty());
}

// The build's site setting reaches the links: the value CMake was given (passed to this test on
// its own, not through the generated header) begins every invite link, and the screening pattern
// recognises such a link.
using SiteOrigin = PairingE2E;
TEST_F(SiteOrigin, InviteLinkStartsWithTheSetting) {
  const std::string setting = TAVREL_SITE_ORIGIN_SETTING;
  auto invite = run(alice.create->create_invite_link(1, std::nullopt));
  ASSERT_TRUE(invite) << invite.error().display();
  EXPECT_TRUE(invite->url.starts_with(setting + "/i#")) << invite->url;
  EXPECT_TRUE(security::invite_link_pattern().matches("open " + invite->url + " to pair"));
}

TEST_F(PairingE2E, Refusals) {
  // No publisher: nothing stored.
  test::PairingAgent lonely(clock);
  EXPECT_EQ(run(lonely.create->create_invite_link(std::nullopt, std::nullopt)).error().display(),
            "invite link: Tavrel is not connected to the network. Please try again later.");
  // Without a publisher the call is refused before a row is written, so there is nothing to clean
  // up.
  EXPECT_TRUE(run(lonely.links->list_active()).value().empty());
  // A refused publish leaves the link revoked.
  relay->refuse_publish = AgentError(AgentErrorKind::kInviteLink, "publish failed (403 Forbidden): no");
  // Here the row exists before publishing is tried. It has to be revoked on failure, or a link
  // that nobody can resolve would go on counting towards the limit of active links.
  EXPECT_EQ(run(alice.create->create_invite_link(1, std::nullopt)).error().display(),
            "invite link: publish failed (403 Forbidden): no");
  auto revoked = alice.db->with_connection([](Connection& c) { return c.query_value<std::string>("SELECT state FROM invite_links"); });
  EXPECT_EQ(**revoked, "revoked");
  relay->refuse_publish.reset();
  // No resolver.
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  // The invite itself is valid and published, so the missing resolver is the only reason left for
  // the refusal.
  EXPECT_EQ(run(lonely.respond->respond_to_invite(invite.url)).error().display(),
            "invite link: Tavrel is not connected to the network. Cannot resolve short invite link.");
}

TEST_F(PairingE2E, ForgedAndLateAnswers) {
  auto invite = run(alice.create->create_invite_link(1, std::nullopt)).value();
  test::PairingAgent carol(clock);
  run(carol.respond->set_short_link_resolver(relay));
  // Carol resolves before Bob completes, and answers after.
  auto carol_answer = run(carol.respond->respond_to_invite(invite.url)).value();
  // Answering does not claim a use: the link allows one, yet both Carol and Bob get an answer. The
  // claim happens when alice completes, so the first completion wins.
  auto bob_answer = run(bob.respond->respond_to_invite(invite.url)).value();
  protocol::PairingFrame bob_frame = through_wire(bob_answer.reply);

  // One flipped bit is enough, since the mailbox id must be the one derived from the sender's
  // public key.
  protocol::PairingFrame wrong_mailbox = bob_frame;
  (*wrong_mailbox.mailbox_id)[0] ^= 1;
  // The link id does not exist either, yet the mailbox error is reported: this check runs before
  // the link is looked up.
  EXPECT_EQ(run(alice.complete->complete_invite_pairing("no-such-link", wrong_mailbox)).error().display(),
            "invite link: bob mailbox_id mismatch");
  protocol::PairingFrame wrong_binding = bob_frame;
  (*wrong_binding.eph_pubkey)[0] ^= 1;
  // The signature covers the ephemeral key, so changing one bit breaks it. The link allows a
  // single use and the next completion succeeds, so neither refusal may cost a use.
  EXPECT_EQ(run(alice.complete->complete_invite_pairing(invite.row.link_id, wrong_binding)).error().display(),
            "signature verification failed");
  protocol::PairingFrame other_chain = bob_frame;
  randombytes_buf(other_chain.chain_pubkey->data(), 32);
  // A foreign chain key does not stop the pairing. The contact is filed under the identity key,
  // and its tavrel_id is derived from that key, not from the chain key.
  ASSERT_TRUE(run(alice.complete->complete_invite_pairing(invite.row.link_id, other_chain)));
  auto bob_row = run(alice.contacts->get_by_pubkey(*bob_frame.pubkey)).value();
  EXPECT_EQ(bob_row->tavrel_id, derive_tavrel_id(*bob_frame.pubkey));

  auto late = run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(carol_answer.reply)));
  EXPECT_EQ(late.error().display(), "invite link: link is Exhausted");
  // The refused answer leaves no contact for Carol on alice's side, although Carol already holds
  // one for alice.
  EXPECT_FALSE(run(alice.contacts->get_by_pubkey(carol.public_key())).value());
  EXPECT_EQ(run(carol.contacts->list_contacts()).value().size(), 1u);  // the invitee pairs before it answers
}

TEST_F(PairingE2E, ExpiredLink) {
  // Five uses and one answer, so only the one-hour lifetime can cause the refusal.
  auto invite = run(alice.create->create_invite_link(5, 1)).value();
  auto answer = run(bob.respond->respond_to_invite(invite.url)).value();
  // Bob answered in time, but expiry is judged when alice completes, and the exact second of
  // expiry is already too late.
  clock.set_system(clock.system_now() + 3600s);
  EXPECT_EQ(run(alice.complete->complete_invite_pairing(invite.row.link_id, through_wire(answer.reply))).error().display(),
            "expired");
  EXPECT_EQ(run(alice.links->get_link(invite.row.link_id)).value()->state, InviteLinkState::Expired);
  EXPECT_TRUE(run(alice.contacts->list_contacts()).value().empty());
}

using AcceptPairingTest = PairingE2E;

// AcceptPairingTest is another name for the PairingE2E fixture, so alice and bob are available
// here too. The trigger lets the contact be written and then fails the key insert.
TEST_F(AcceptPairingTest, HalfPairingIsUndone) {
  base::SecretArray<32> shared;
  randombytes_buf(shared.data(), 32);
  ASSERT_TRUE(alice.db->execute(
      "CREATE TRIGGER fail_psk BEFORE INSERT ON pairing_keys BEGIN SELECT RAISE(ABORT, 'psk refused'); END"));
  auto failed = run(alice.accept->accept_pairing(bob.public_key(), shared.span(), std::nullopt, std::nullopt,
                                                 "pairing_code", std::nullopt));
  ASSERT_FALSE(failed);
  // The contact must go together with the key that failed. If it stayed, the next call would take
  // the peer as already paired and return a contact that has no key.
  EXPECT_TRUE(run(alice.contacts->list_contacts()).value().empty());
  ASSERT_TRUE(alice.db->execute("DROP TRIGGER fail_psk"));
  auto paired = run(alice.accept->accept_pairing(bob.public_key(), shared.span(), std::nullopt, std::nullopt,
                                                 "pairing_code", std::nullopt));
  ASSERT_TRUE(paired) << paired.error().display();
  const auto psk_before = alice.db->with_connection([](Connection& c) {
    return c.query_value<Blob>("SELECT psk_encrypted FROM pairing_keys");
  });
  base::SecretArray<32> other;
  randombytes_buf(other.data(), 32);
  // Pairing again with a different secret returns the existing contact id and must leave the
  // stored key alone; replacing it on one side would cut off the peer, which still holds the old
  // one.
  auto again = run(alice.accept->accept_pairing(bob.public_key(), other.span(), std::nullopt, std::nullopt,
                                                "pairing_code", std::nullopt));
  EXPECT_EQ(*again, *paired);
  const auto psk_after = alice.db->with_connection([](Connection& c) {
    return c.query_value<Blob>("SELECT psk_encrypted FROM pairing_keys");
  });
  EXPECT_EQ(**psk_before, **psk_after);
}

// The initiator of a pairing by code passes the code as the source: its log lines must not carry it.
TEST_F(AcceptPairingTest, LogLinesShowACodeSourceOnlyByItsStartAndTheContactKeepsItWhole) {
  struct Case {
    std::string source, shown;
  };
  // The two fixed source names are logged whole. A code is cut to its first three characters and
  // an ellipsis, so K7Q4M2XPA appears as K7Q….
  const Case cases[] = {
      {"invite_link", "invite_link"},
      {"pairing_code", "pairing_code"},
      {"K7Q4M2XPA", "K7Q…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // A new peer for each case makes the first call below create a contact, so only the second one
    // meets the "already paired" path.
    test::PairingAgent peer(clock);
    base::SecretArray<32> shared;
    randombytes_buf(shared.data(), 32);
    protocol::PublicKey other_chain{};
    randombytes_buf(other_chain.data(), other_chain.size());
    // Must exist before the first pairing call, since both expected events are logged during the
    // two calls that follow.
    base::log::ScopedCapture capture("tavrel_agent=info");
    // A chain key the peer did not sign draws a warning; a second pairing finds the contact.
    auto contact = run(alice.accept->accept_pairing(peer.public_key(), shared.span(), std::nullopt, std::nullopt,
                                                    c.source, other_chain));
    ASSERT_TRUE(contact) << contact.error().display();
    ASSERT_TRUE(run(alice.accept->accept_pairing(peer.public_key(), shared.span(), std::nullopt, std::nullopt,
                                                 c.source, std::nullopt)));
    const auto warned = capture.events_with_message("accept_pairing: chain_pubkey differs from pubkey; using pubkey");
    const auto repeated =
        capture.events_with_message("accept_pairing: already paired; returning existing contact id (BUG-E2E-04b)");
    ASSERT_EQ(warned.size(), 1u);
    ASSERT_EQ(repeated.size(), 1u);
    EXPECT_EQ(warned[0].field("pairing_source"), c.shown);
    EXPECT_EQ(repeated[0].field("pairing_source"), c.shown);
    if (c.source != c.shown) {
      // Searches the full text of each captured event, not just the two checked above, so that the
      // code cannot slip out through another message or field.
      for (const auto& event : capture.events()) EXPECT_EQ(event.line().find(c.source), std::string::npos) << event.line();
    }
    const std::vector<SqlValue> id{*contact};
    auto stored = alice.db->with_connection([&](Connection& conn) {
      return conn.query_value<std::string>("SELECT pairing_source FROM contacts WHERE contact_id = ?1", id);
    });
    // Shortening applies to the log only: the contact row keeps the source whole.
    EXPECT_EQ(**stored, c.source);
  }
}

}  // namespace
}  // namespace tavrel::agent
