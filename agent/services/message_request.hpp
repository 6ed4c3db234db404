#pragma once
// MessageRequestService: first approaches from senders who are not contacts (`message_requests`)
// and the user's decision on each, plus the keyword screen of introduction texts. A request starts
// pending and is resolved once, as accepted, rejected or blocked; only blocking applies again to a
// resolved request, and it also puts the sender's mailbox on the block list.
//
// Shared by every task; statements run on the blocking pool, one statement per hold of the
// database lock, except block_request's transaction, which holds it to its end.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

enum class MessageRequestStatus : std::uint8_t { Pending, Accepted, Rejected, Blocked };

// 'pending', 'accepted', 'rejected', 'blocked'.
std::string_view message_request_status_text(MessageRequestStatus status);
// Any text but the other three stored ones reads as Pending.
MessageRequestStatus message_request_status_from_text(std::string_view text);

struct MessageRequestRow {
  std::string request_id;
  std::string sender_mailbox;
  std::optional<std::string> sender_display_name;
  std::optional<std::string> intro_text;
  MessageRequestStatus status = MessageRequestStatus::Pending;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> resolved_at;
  bool operator==(const MessageRequestRow&) const = default;
};

struct SpamVerdict {
  enum class Kind : std::uint8_t { Clean, WeakIntro, SpamPattern };
  Kind kind = Kind::Clean;
  std::string reason;  // empty for Clean
  bool operator==(const SpamVerdict&) const = default;
};

// The keyword screen: no text, a blank text or one under 3 bytes is a weak introduction; a text
// holding one of the ten keywords (after lower-casing) is a spam pattern naming the first keyword
// of the list that it holds; anything else is clean.
SpamVerdict screen_intro(const std::optional<std::string>& intro_text);

class MessageRequestService {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;

  virtual ~MessageRequestService() = default;
  // Newest first; only those of `status` when given.
  virtual Async<std::vector<MessageRequestRow>> list_requests(std::optional<std::string> status) = 0;
  virtual Async<std::optional<MessageRequestRow>> get_request(std::string request_id) = 0;
  // The row after the update (unchanged when no longer pending); NotFound "request not found".
  virtual Async<MessageRequestRow> accept_request(std::string request_id) = 0;
  // Succeeds whether or not a pending row had the id.
  virtual Async<void> reject_request(std::string request_id) = 0;
  // Blocks the request whatever its status and adds its sender to the block list (an existing block
  // row is kept), both in one transaction. An unknown id changes nothing and succeeds.
  virtual Async<void> block_request(std::string request_id) = 0;
  virtual Async<std::uint64_t> accept_all_pending() = 0;
  // Pending requests of the list become blocked, with no block-list row; the first failure stops
  // the loop and earlier updates stay. An empty list does not touch the database.
  virtual Async<std::uint64_t> mark_blocked(std::vector<std::string> request_ids) = 0;
  // Never fails.
  virtual boost::asio::awaitable<SpamVerdict> is_spam(std::optional<std::string> intro_text) = 0;
};

std::shared_ptr<MessageRequestService> make_message_request_service(std::shared_ptr<Database> db,
                                                                    const base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent
