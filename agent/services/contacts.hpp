#pragma once
// ContactService: the agent's contacts (`contacts`) and refused mailboxes (`blocked_mailboxes`).
// Shared by every task; statements run on the blocking pool under the database lock, one statement
// per hold except delete_contact, which holds it for its whole transaction. Lookups answer none
// rather than failing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"
#include "protocol/ids.hpp"

namespace tavrel::agent {

inline constexpr std::uint64_t kContactLimit = 50'000;

struct ContactRow {
  std::string contact_id;
  std::vector<std::uint8_t> pubkey;
  std::string mailbox_id;
  std::optional<std::string> alias;
  std::optional<std::string> display_name;
  std::optional<std::string> tavrel_id;
  std::optional<std::string> tavrel_id_short;
  std::optional<std::string> intro_text;
  std::string pairing_state;
  std::string trust_level;
  std::int64_t created_at = 0;
  std::optional<std::vector<std::uint8_t>> chain_pubkey;
  std::optional<std::string> device_chain_id;
  bool operator==(const ContactRow&) const = default;
};

class ContactService {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;
  using Key = std::span<const std::uint8_t, 32>;

  virtual ~ContactService() = default;
  virtual Async<std::string> add_contact(protocol::PublicKey pubkey, std::optional<std::string> display_name,
                                         std::string pairing_source) = 0;
  // Contact "contact limit reached (50000). ..." at the limit; Database on a known public key. The
  // Tavrel ID comes from the chain key when given, else from the public key.
  virtual Async<std::string> add_contact_with_source(protocol::PublicKey pubkey, std::optional<std::string> display_name,
                                                     std::string pairing_source,
                                                     std::optional<protocol::PublicKey> chain_pubkey,
                                                     std::optional<std::string> device_chain_id) = 0;
  virtual Async<std::optional<ContactRow>> get_contact(std::string contact_id) = 0;
  virtual Async<std::optional<ContactRow>> get_by_mailbox(protocol::MailboxId mailbox) = 0;
  virtual Async<std::optional<ContactRow>> get_by_tavrel_id(std::string tavrel_id) = 0;
  virtual Async<std::optional<ContactRow>> get_by_pubkey(protocol::PublicKey pubkey) = 0;
  // Newest last_message_at first (NULL last), then newest created_at.
  virtual Async<std::vector<ContactRow>> list_contacts() = 0;
  virtual Async<void> set_trust_level(std::string contact_id, std::string level) = 0;
  virtual Async<void> set_pairing_state(std::string contact_id, std::string state) = 0;
  virtual Async<void> set_alias(std::string contact_id, std::string alias) = 0;
  virtual Async<void> block_mailbox(protocol::MailboxId mailbox) = 0;
  virtual Async<bool> is_blocked(protocol::MailboxId mailbox) = 0;
  // Takes the 64-character hex text as stored; other case finds nothing.
  virtual Async<std::optional<std::string>> contact_id_by_mailbox(std::string mailbox_hex) = 0;
  // Alias, display name, Tavrel ID and its short form; the display form "TR-XXXX-XXXX" finds its
  // contact; LIKE wildcards in the query match literally.
  virtual Async<std::vector<ContactRow>> search_contacts(std::string query) = 0;
  virtual Async<void> set_tags(std::string contact_id, std::string tags_json) = 0;
  // Removes the contact and the rows that reference it, in one transaction; refused as a whole while
  // an outbox or quarantine row references one of its messages.
  virtual Async<void> delete_contact(std::string contact_id) = 0;
};

std::shared_ptr<ContactService> make_contact_service(std::shared_ptr<Database> db,
                                                     const base::Clock& clock = base::system_clock());

// get_contact's read on a connection the caller already holds (for a unit of work that runs its
// statements in one blocking job).
Result<std::optional<ContactRow>> contact_by_id(Connection& c, const std::string& contact_id);
// get_by_mailbox's and is_blocked's reads, likewise.
Result<std::optional<ContactRow>> contact_by_mailbox(Connection& c, const protocol::MailboxId& mailbox);
Result<bool> mailbox_blocked(Connection& c, const protocol::MailboxId& mailbox);

// Backslash, "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace tavrel::agent
