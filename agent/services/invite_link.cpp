/*
 * Stores invite links and counts their uses in the `invite_links` table. A link starts active and
 * leaves that state by using up its count, by passing its expiry time or by being revoked; the
 * conditions sit inside the SQL updates, so a check and its change are one step. Creating a link
 * also makes a key pair for it, seals the secret half under a key derived from the identity seed,
 * and returns the signed public half in the fragment. Publishing is recorded separately. Expired
 * published links have to be listed before expire_stale runs, because the listing looks for rows
 * still marked active.
 */
#include "agent/services/invite_link.hpp"

#include <sodium.h>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "crypto/ephemeral.hpp"

namespace tavrel::agent {

namespace asio = boost::asio;

std::string_view invite_link_state_name(InviteLinkState state) {
  switch (state) {
    case InviteLinkState::Active: return "Active";
    case InviteLinkState::Exhausted: return "Exhausted";
    case InviteLinkState::Expired: return "Expired";
    case InviteLinkState::Revoked: return "Revoked";
  }
  // Reached only when the value is none of the enumerators, which a cast can produce.
  return "Active";
}

// The lower-case spelling is the one the SQL statements here write to and compare with the `state`
// column; the capitalised names above go into error messages.
std::string_view invite_link_state_text(InviteLinkState state) {
  switch (state) {
    case InviteLinkState::Active: return "active";
    case InviteLinkState::Exhausted: return "exhausted";
    case InviteLinkState::Expired: return "expired";
    case InviteLinkState::Revoked: return "revoked";
  }
  return "active";
}

InviteLinkState invite_link_state_from_text(std::string_view text) {
  if (text == "exhausted") return InviteLinkState::Exhausted;
  if (text == "expired") return InviteLinkState::Expired;
  if (text == "revoked") return InviteLinkState::Revoked;
  // Covers "active" and also any text not recognised above, so reading a state cannot fail.
  return InviteLinkState::Active;
}

crypto::Key32 invite_secret_key(const SigningKey& key) {
  // The first 32 bytes of a libsodium Ed25519 secret key are the seed. The derivation is
  // deterministic, so the sealing key need not be stored: the same identity gives it again, while
  // another identity gets a different key and cannot open these secrets.
  base::SecretArray<32> seed(key.secret().first<32>());
  return hkdf_simple(seed.span(), kInviteSecretKeyInfo);
}

namespace {

// Columns are found by name, so the `SELECT *` queries do not depend on column order. The first
// seven must read well or the whole row fails.
Result<InviteLinkRow> read_link(const Statement& s) {
  InviteLinkRow row;
  auto link_id = sql::get<std::string>(s, "link_id");
  if (!link_id) return fail(link_id.error());
  auto token = sql::get<std::string>(s, "token");
  if (!token) return fail(token.error());
  auto state = sql::get<std::string>(s, "state");
  if (!state) return fail(state.error());
  auto max_uses = sql::get<std::int64_t>(s, "max_uses");
  if (!max_uses) return fail(max_uses.error());
  auto use_count = sql::get<std::int64_t>(s, "use_count");
  if (!use_count) return fail(use_count.error());
  auto created_at = sql::get<std::int64_t>(s, "created_at");
  if (!created_at) return fail(created_at.error());
  auto expires_at = sql::get<std::int64_t>(s, "expires_at");
  if (!expires_at) return fail(expires_at.error());
  row.link_id = std::move(*link_id);
  row.token = std::move(*token);
  row.state = invite_link_state_from_text(*state);
  // Going through unsigned 64-bit keeps the low 32 bits, so a stored 4294967297 would read as 1.
  // Values written by create_link fit, being capped beforehand.
  row.max_uses = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*max_uses));
  row.use_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*use_count));
  row.created_at = *created_at;
  row.expires_at = *expires_at;
  // A lookup id of any type but BLOB reads as absent, and an unreadable publish state as unpublished:
  // neither should make the link itself unreadable.
  if (const int i = sql::column(s, "lookup_id"); i >= 0 && sqlite3_column_type(s.raw(), i) == SQLITE_BLOB) {
    auto bytes = s.get<Blob>(i);
    if (bytes) row.lookup_id = std::move(*bytes);
  }
  row.publish_state = "unpublished";
  if (const int i = sql::column(s, "publish_state"); i >= 0 && sqlite3_column_type(s.raw(), i) == SQLITE_TEXT) {
    auto text = s.get<std::string>(i);
    if (text) row.publish_state = std::move(*text);
  }
  return row;
}

// SQLite evaluates every right-hand side against the old row, so `use_count + 1` is the new count
// in both places. With max_uses 3 and use_count 2 the row becomes 3 and 'exhausted'; with
// use_count 1 it becomes 2 and stays 'active'. Test and increment are one statement, so two claims
// cannot both take the last use. A link is already unusable in the second equal to expires_at.
constexpr std::string_view kClaimSql =
    "UPDATE invite_links SET use_count = use_count + 1, state = CASE WHEN use_count + 1 >= max_uses THEN 'exhausted' "
    "ELSE 'active' END, last_used_at = ?1 WHERE token = ?2 AND state = 'active' AND expires_at > ?1";
// The same claim tied to one link: a token that belongs to a different link_id changes no row.
// Keep its rules in step with kClaimSql.
constexpr std::string_view kClaimForLinkSql =
    "UPDATE invite_links SET use_count = use_count + 1, state = CASE WHEN use_count + 1 >= max_uses THEN 'exhausted' "
    "ELSE 'active' END, last_used_at = ?1 WHERE token = ?2 AND state = 'active' AND expires_at > ?1 AND link_id = ?3";

class SqliteInviteLinkService final : public InviteLinkService {
 public:
  SqliteInviteLinkService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  asio::awaitable<Result<CreatedInviteLink>> create_link(std::optional<std::uint32_t> max_uses,
                                                         std::optional<std::uint32_t> expires_in_hours,
                                                         const SigningKey& key) override {
    const std::int64_t now = this->now();
    auto job1 = [now](Connection& c) -> Result<void> {
      auto active = c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM invite_links WHERE state = 'active'");
      if (!active) return fail(active.error());
      // Counts by stored state alone, so a link past its expiry time still takes a place until
      // expire_stale or a refused claim marks it. With 29 active a new one is allowed, with 30 it
      // is refused.
      if (active->value_or(0) >= static_cast<std::int64_t>(kInviteMaxActive)) {
        return fail(AgentError(AgentErrorKind::kRateLimited, "max 30 active links"));
      }
      return {};
    };
    auto limit = co_await sql::on_db(db_, job1);
    if (!limit) co_return fail(limit.error());
    // Only published links count against the hourly and daily limits; unpublished ones weigh on
    // the active limit alone. The window's start is excluded: with now at 10000 the hourly window
    // begins after 6400, so a link made at 6400 no longer counts and one made at 6401 does.
    for (auto [window, max, text] : {std::tuple{std::int64_t{3600}, kInviteMaxPerHour, "max 30 links/hour"},
                                     std::tuple{std::int64_t{86400}, kInviteMaxPerDay, "max 100 links/day"}}) {
      const std::int64_t since = now - window;
      auto job2 = [since](Connection& c) {
        const SqlValue v[] = {since};
        return c.query_value_cached<std::int64_t>(
            "SELECT COUNT(*) FROM invite_links WHERE created_at > ?1 AND publish_state = 'published'", v);
      };
      auto count = co_await sql::on_db(db_, job2);
      if (!count) co_return fail(count.error());
      if (count->value_or(0) >= static_cast<std::int64_t>(max)) {
        co_return fail(AgentError(AgentErrorKind::kRateLimited, text));
      }
    }
    const std::uint32_t uses = max_uses ? std::min(*max_uses, kInviteMaxUses) : kInviteMaxUses;
    // Read again because the awaits above take time. This one value is signed, stored and sent as
    // the fragment's timestamp; the three must be equal, or the signature would not match the
    // timestamp beside it.
    const std::int64_t created_at = this->now();
    // Widened before multiplying: 2000000 hours are 7200000000 seconds, more than 32 bits can
    // hold.
    const std::int64_t expires_at =
        created_at + (expires_in_hours ? static_cast<std::int64_t>(*expires_in_hours) * 3600 : kInviteDefaultLifetime);

    base::SecretArray<32> secret;
    base::random_bytes(secret.span());
    protocol::PublicKey eph_pub{};
    // X25519 clamps the scalar itself, so any 32 random bytes serve as a secret.
    crypto_scalarmult_curve25519_base(eph_pub.data(), secret.data());
    const auto pubkey = key.public_key();
    const auto mailbox = mailbox_id_from_pubkey(pubkey);
    // Ties the link's public key to this identity's mailbox and to the creation time, so none of
    // them can be swapped in the fragment without breaking the signature.
    const auto signature = sign_ephemeral_binding(key, eph_pub, mailbox, static_cast<std::uint64_t>(created_at));
    // Two separate identifiers: the token travels in the fragment and is what a claim presents,
    // while link_id names the row for revoking, releasing and publishing.
    const std::string link_id = base::uuid_v7().to_string();
    const std::string token = base::uuid_v7().to_string();
    Blob sealed;
    {
      // The inner scope ends the sealing key's life before the coroutine suspends for the insert.
      // Opening the secret later needs the same derived key and the same "eph-secret" label.
      const crypto::Key32 sealing_key = invite_secret_key(key);
      auto s = aead_encrypt(sealing_key.span(), secret.span(), label_bytes("eph-secret"));
      if (!s) co_return fail(s.error());
      sealed = s->joined();
    }
    // The order must follow ?1 to ?7; the state and the zero use count are literals in the
    // statement. The lookup id and publish state are left out and filled by set_publish_state.
    std::vector<SqlValue> values = {link_id, token, sql::blob(eph_pub), std::move(sealed),
                                    static_cast<std::int64_t>(uses), created_at, expires_at};
    auto job3 = [values = std::move(values)](Connection& c) {
      return c.execute_cached(
          "INSERT INTO invite_links (link_id, token, ephemeral_pubkey, ephemeral_secret_encrypted, state, max_uses, "
          "use_count, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, 0, ?6, ?7)",
          values);
    };
    auto inserted = co_await sql::on_db(db_, job3);
    if (!inserted) co_return fail(inserted.error());

    CreatedInviteLink out;
    // Built from the values just inserted, without reading the row back, so it must be kept in
    // step with the insert.
    out.row = InviteLinkRow{link_id, token, InviteLinkState::Active, uses, 0, created_at, expires_at, std::nullopt,
                            "unpublished"};
    out.fragment.eph_pub = eph_pub;
    out.fragment.eph_sig.assign(signature.begin(), signature.end());
    out.fragment.mailbox_id = mailbox;
    out.fragment.pubkey = pubkey;
    out.fragment.link_token = token;
    out.fragment.timestamp = static_cast<std::uint64_t>(created_at);
    co_return out;
  }

  asio::awaitable<Result<InviteLinkRow>> use_link(std::string token) override {
    return claim(std::move(token), std::nullopt);
  }

  asio::awaitable<Result<InviteLinkRow>> claim_use(std::string token, std::string link_id) override {
    return claim(std::move(token), std::move(link_id));
  }

  // Undoes one claim. `claim_exhausted` says whether that claim used up the link: a link at 3 of 3
  // then returns to 2 and 'active'. The state test keeps a link that was revoked or expired in the
  // meantime as it is, and `use_count > 0` keeps the count from going negative. An unknown link or
  // a count of 0 changes nothing and still succeeds.
  asio::awaitable<Result<void>> release_use(std::string link_id, bool claim_exhausted) override {
    auto job4 = [link_id = std::move(link_id), claim_exhausted](Connection& c) {
      const SqlValue v[] = {link_id, std::int64_t{claim_exhausted ? 1 : 0}};
      return c.execute_cached(
          "UPDATE invite_links SET use_count = use_count - 1, state = CASE WHEN ?2 = 1 AND state = 'exhausted' THEN "
          "'active' ELSE state END WHERE link_id = ?1 AND use_count > 0",
          v);
    };
    auto changed = co_await sql::on_db(db_, job4);
    if (!changed) co_return fail(changed.error());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> revoke_link(std::string link_id) override {
    const std::int64_t now = this->now();
    auto job5 = [now, link_id = std::move(link_id)](Connection& c) -> Result<void> {
      const SqlValue v[] = {now, link_id};
      auto changed = c.execute_cached(
          "UPDATE invite_links SET state = 'revoked', revoked_at = ?1 WHERE link_id = ?2 AND state = 'active'", v);
      if (!changed) return fail(changed.error());
      // No change means the link is missing or not active, and the state read below tells which.
      // Revoking twice succeeds, and the first revoked_at stays because the update matches active
      // rows only. An exhausted or expired link gives an error.
      if (*changed == 1) return {};
      const SqlValue id[] = {link_id};
      auto state = c.query_value_cached<std::string>("SELECT state FROM invite_links WHERE link_id = ?1", id);
      if (!state) return fail(state.error());
      if (!*state) return fail(AgentError::not_found("link not found"));
      if (**state == "revoked") return {};
      return fail(AgentError(AgentErrorKind::kInviteLink, "cannot revoke link in state " + **state));
    };
    co_return co_await sql::on_db(db_, job5);
  }

  asio::awaitable<Result<std::optional<InviteLinkRow>>> get_link(std::string link_id) override {
    auto job6 = [link_id = std::move(link_id)](Connection& c) {
      const SqlValue v[] = {link_id};
      return sql::first_row<InviteLinkRow>(c, "SELECT * FROM invite_links WHERE link_id = ?1", v, read_link);
    };
    co_return co_await sql::on_db(db_, job6);
  }

  // Selects on the stored state, not the clock, so a link past its time is listed until something
  // marks it expired. Newest first.
  asio::awaitable<Result<std::vector<InviteLinkRow>>> list_active() override {
    auto job7 = [](Connection& c) {
      return sql::rows<InviteLinkRow>(c, "SELECT * FROM invite_links WHERE state = 'active' ORDER BY created_at DESC",
                                      {}, read_link);
    };
    co_return co_await sql::on_db(db_, job7);
  }

  asio::awaitable<Result<std::uint64_t>> expire_stale() override {
    const std::int64_t now = this->now();
    auto job8 = [now](Connection& c) {
      const SqlValue v[] = {now};
      // `<=` is the exact complement of the claim's `>`: at expires_at itself the claim refuses
      // and this sweep takes the row. The result is the number of links marked.
      return c.execute_cached("UPDATE invite_links SET state = 'expired' WHERE state = 'active' AND expires_at <= ?1", v);
    };
    co_return co_await sql::on_db(db_, job8);
  }

  // Returns the secret still sealed. The caller opens it with invite_secret_key and the label used
  // in create_link.
  asio::awaitable<Result<std::vector<std::uint8_t>>> ephemeral_secret(std::string link_id) override {
    auto job9 = [link_id = std::move(link_id)](Connection& c) -> Result<std::vector<std::uint8_t>> {
      const SqlValue v[] = {link_id};
      auto blob = c.query_value_cached<Blob>("SELECT ephemeral_secret_encrypted FROM invite_links WHERE link_id = ?1", v);
      if (!blob) return fail(blob.error());
      if (!*blob) return fail(AgentError::not_found("link not found"));
      return std::move(**blob);
    };
    co_return co_await sql::on_db(db_, job9);
  }

  // Overwrites both fields whatever they held, and an unknown link_id changes no row yet still
  // succeeds.
  asio::awaitable<Result<void>> set_publish_state(std::string link_id, std::vector<std::uint8_t> lookup_id,
                                                  std::string publish_state) override {
    auto job1 = [link_id = std::move(link_id), lookup_id = std::move(lookup_id), state = std::move(publish_state)](Connection& c) {
          const SqlValue v[] = {lookup_id, state, link_id};
          return c.execute_cached("UPDATE invite_links SET lookup_id = ?1, publish_state = ?2 WHERE link_id = ?3", v);
        };
    auto changed = co_await sql::on_db(db_, job1);
    if (!changed) co_return fail(changed.error());
    co_return Result<void>{};
  }

  // Expired links whose published copy has a lookup id. They must still be stored as active, so
  // call this before expire_stale; once that has marked them, they no longer appear here.
  asio::awaitable<Result<std::vector<InviteLinkRow>>> list_expired_published() override {
    const std::int64_t now = this->now();
    auto job10 = [now](Connection& c) {
      const SqlValue v[] = {now};
      return sql::rows<InviteLinkRow>(c,
                                      "SELECT * FROM invite_links WHERE state = 'active' AND expires_at <= ?1 AND "
                                      "publish_state = 'published' AND lookup_id IS NOT NULL",
                                      v, read_link);
    };
    co_return co_await sql::on_db(db_, job10);
  }

 private:
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

  // The counted use and its explanation when refused, in one hold of the lock so the explanation
  // matches the row the statement saw.
  asio::awaitable<Result<InviteLinkRow>> claim(std::string token, std::optional<std::string> link_id) {
    const std::int64_t now = this->now();
    auto job2 = [now, token = std::move(token), link_id = std::move(link_id)](Connection& c) -> Result<InviteLinkRow> {
          // The number of values must match the statement chosen below: two for the token alone,
          // three with the link id.
          std::vector<SqlValue> v = {now, token};
          if (link_id) v.emplace_back(*link_id);
          auto changed = c.execute_cached(link_id ? kClaimForLinkSql : kClaimSql, v);
          if (!changed) return fail(changed.error());
          const SqlValue by_token[] = {token};
          auto row = sql::first_row<InviteLinkRow>(c, "SELECT * FROM invite_links WHERE token = ?1", by_token, read_link);
          if (!row) return fail(row.error());
          // The row was read after the update, so the returned use count and state already include
          // this claim; a state of Exhausted tells the caller that it took the last use.
          if (*changed == 1 && *row) return std::move(**row);
          // A token presented for the wrong link gets the same error as an unknown token.
          if (!*row || (link_id && (*row)->link_id != *link_id)) {
            return fail(AgentError::not_found("invite link not found"));
          }
          const InviteLinkRow& r = **row;
          if (r.state != InviteLinkState::Active) {
            return fail(AgentError(AgentErrorKind::kInviteLink,
                                   "link is " + std::string(invite_link_state_name(r.state))));
          }
          // Token and link id match and the state reads as active, so what refused the claim is
          // the expiry time. With expires_at 1000 and now 1000 the claim's `>` fails, and the row
          // is marked expired here without waiting for the sweep.
          const SqlValue id[] = {r.link_id};
          auto expired = c.execute_cached("UPDATE invite_links SET state = 'expired' WHERE link_id = ?1", id);
          if (!expired) return fail(expired.error());
          return fail(AgentError(AgentErrorKind::kExpired));
        };
    co_return co_await sql::on_db(db_, job2);
  }

  const std::shared_ptr<Database> db_;
  // Held by reference: the clock must outlive the service.
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<InviteLinkService> make_invite_link_service(std::shared_ptr<Database> db, const base::Clock& clock) {
  return std::make_shared<SqliteInviteLinkService>(std::move(db), clock);
}

}  // namespace tavrel::agent
