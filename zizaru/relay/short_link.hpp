#pragma once
// ShortLinkClient: the agent's client of the relay's short-link HTTP API (publish, delete and
// resolve of sealed invite payloads under an 8-byte lookup id). One client per relay connection,
// shared between its two roles, ShortLinkPublisher and ShortLinkResolver.
//
// Every request opens its own connection (HTTP or HTTPS, as the base URL says), never through a
// proxy, and is bounded by the client's total time-out on the real steady clock. The waits between
// resolve attempts run on the injected Clock, so tests drive them with a manual clock.
//
// TLS verifies the chain and the host name (SNI for names; IP check for literals) against the trust
// store of the context given at construction; nothing reads the system's default paths.
//
// Thread-safe: publish, remove and resolve may run concurrently. The auth token sits under an
// asynchronous read-write lock held only while it is copied or replaced, never during a request.
// The TLS context must outlive the client.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services/short_link.hpp"
#include "base/runtime/rw_lock.hpp"
#include "base/time.hpp"
#include "protocol/ids.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kShortLinkTimeout{10'000};

// "404 Not Found"; codes without a standard reason phrase show "<unknown status code>".
std::string http_status_text(unsigned code);

// A client context that trusts exactly `root_pems`: TLS 1.2 or later, peer verification on. A root
// that does not parse is a programming error and ends the process.
std::shared_ptr<asio::ssl::context> make_short_link_tls_context(const std::vector<std::string>& root_pems);

class ShortLinkClient final : public agent::ShortLinkPublisher, public agent::ShortLinkResolver {
 public:
  // `base_url` is the relay's origin ("https://host[:port]", "http://..." for a plain relay); every
  // trailing "/" is removed. `tls` serves https bases and must outlive the client.
  ShortLinkClient(std::string base_url, std::string auth_token, const protocol::MailboxId& mailbox,
                  std::shared_ptr<asio::ssl::context> tls, base::Clock& clock = base::system_clock(),
                  std::chrono::milliseconds timeout = kShortLinkTimeout);
  ~ShortLinkClient() override;
  ShortLinkClient(const ShortLinkClient&) = delete;
  ShortLinkClient& operator=(const ShortLinkClient&) = delete;

  // Installs the trigger that publish invokes on a 401 or 403, replacing any earlier one. Set once
  // by the relay client before the client is shared.
  ShortLinkClient& with_auth_recovery(agent::AuthRecoveryTrigger trigger);

  const std::string& base_url() const { return base_url_; }
  asio::awaitable<std::string> current_token();

  // InviteLink "publish: {transport}" or "publish failed ({status}): {body}". One retry with a fresh
  // token after a successful auth recovery.
  asio::awaitable<agent::Result<void>> publish(agent::LookupId lookup_id, protocol::MailboxId mailbox,
                                               std::vector<std::uint8_t> ciphertext,
                                               std::uint64_t expires_at) override;
  // 2xx and 404 succeed; 503 "invite_delete_local_failed" gives InviteDeleteLocalFailed; else
  // InviteLink "delete: {transport}" or "delete failed ({status})". No auth recovery.
  asio::awaitable<agent::Result<void>> remove(agent::LookupId lookup_id, protocol::MailboxId mailbox) override;
  // Up to four attempts; connection failures, 404 and 5xx are retried after 500, 1000 and 2000 ms.
  asio::awaitable<agent::Result<agent::ResolveResponse>> resolve(agent::LookupId lookup_id) override;

  // One HTTP exchange's outcome: a status and body, or the transport failure's description.
  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  struct Request;

 private:
  asio::awaitable<base::Expected<Answer, std::string>> send(const Request& request);
  agent::AuthRecoveryTrigger trigger();

  const std::string base_url_;
  const std::string mailbox_hex_;
  const std::shared_ptr<asio::ssl::context> tls_;
  base::Clock& clock_;
  const std::chrono::milliseconds timeout_;

  base::AsyncRwLock token_lock_;
  std::string token_;  // guarded by token_lock_

  std::mutex trigger_mutex_;
  agent::AuthRecoveryTrigger trigger_;  // guarded by trigger_mutex_
};

}  // namespace tavrel::zizaru
