#pragma once
// The two roles of the relay's short-link API client, so that the agent library never depends on
// the program that implements them: ShortLinkPublisher (publish, delete) for the inviter's use
// cases and ShortLinkResolver (resolve) for the invitee's. Implementations are shared between
// tasks and must be safe to call concurrently.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "base/runtime/rw_lock.hpp"
#include "base/expected.hpp"
#include "protocol/ids.hpp"

namespace tavrel::agent {

using LookupId = std::array<std::uint8_t, 8>;

// The InviteLink detail of a resolve that still found nothing after its last retry: the payload
// may not have reached this relay edge yet, so the invitee's retries wait and try again. Compared,
// never re-typed, by the side that retries.
inline constexpr std::string_view kResolveNotYetVisible =
    "邀请链接暂时无法解析，稍候几秒再试。 / Invite link could not be resolved yet (cross-edge sync); retry in a few "
    "seconds.";

struct ResolveResponse {
  std::vector<std::uint8_t> ciphertext;  // decoded from URL-safe Base64 without padding
  std::int64_t expires_at = 0;
};

// Reads the JSON body of a resolve: an object with `ciphertext` (string) and `expires_at` (signed
// 64-bit integer), other members ignored, or the array [ciphertext, expires_at]. A missing,
// repeated or mistyped member fails; the error is a description. The ciphertext stays Base64 text.
struct ResolveBody {
  std::string ciphertext;
  std::int64_t expires_at = 0;
};
base::Expected<ResolveBody, std::string> parse_resolve_body(std::string_view json);

class ShortLinkPublisher {
 public:
  virtual ~ShortLinkPublisher() = default;
  // InviteLink "publish: {}" or "publish failed ({status}): {body}".
  virtual boost::asio::awaitable<Result<void>> publish(LookupId lookup_id, protocol::MailboxId mailbox,
                                                       std::vector<std::uint8_t> ciphertext, std::uint64_t expires_at) = 0;
  // 404 counts as success; InviteDeleteLocalFailed for the relay's partial failure; else InviteLink.
  virtual boost::asio::awaitable<Result<void>> remove(LookupId lookup_id, protocol::MailboxId mailbox) = 0;
};

class ShortLinkResolver {
 public:
  virtual ~ShortLinkResolver() = default;
  virtual boost::asio::awaitable<Result<ResolveResponse>> resolve(LookupId lookup_id) = 0;
};

// The relay client's auth recovery: a new non-empty token different from the remembered one, or
// nothing (within 15 s).
using AuthRecoveryTrigger = std::shared_ptr<std::function<boost::asio::awaitable<std::optional<std::string>>()>>;

// A slot for the publisher or resolver that the relay client fills once it is connected: an
// asynchronous read-write lock over an optional shared reference, so a writer that replaces the
// value waits for readers still using the old one. Thread-safe.
template <class T>
class SharedSlot {
 public:
  boost::asio::awaitable<void> set(std::shared_ptr<T> value) {
    auto guard = co_await lock_.write();
    value_ = std::move(value);
  }
  // A copy of the reference, taken under the read lock.
  boost::asio::awaitable<std::shared_ptr<T>> get() {
    auto guard = co_await lock_.read();
    co_return value_;
  }
  // The read lock with the value, held by the caller for as long as it uses the value.
  struct Held {
    base::AsyncRwLock::ReadGuard guard;
    std::shared_ptr<T> value;
  };
  boost::asio::awaitable<Held> hold() {
    auto guard = co_await lock_.read();
    auto value = value_;
    co_return Held{std::move(guard), std::move(value)};
  }

 private:
  base::AsyncRwLock lock_;
  std::shared_ptr<T> value_;  // guarded by lock_
};

}  // namespace tavrel::agent
