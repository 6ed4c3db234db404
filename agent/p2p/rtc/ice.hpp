#pragma once
// The ICE agent of one peer connection (RFC 8445 with host candidates only, RFC 7675 consent):
// sans-IO. Received STUN datagrams and the current time go in; datagrams to transmit, connection
// state changes and the next deadline come out. Both sides send checks (this is not a lite agent).
// The offerer controls and nominates with USE-CANDIDATE once a pair is valid; a 487 role conflict
// is settled by the tie-breakers. Not thread-safe: one owner drives it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/p2p/rtc/endpoint.hpp"
#include "agent/p2p/rtc/sdp.hpp"
#include "agent/p2p/rtc/stun.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace tavrel::agent::p2p::rtc {

enum class IceRole : std::uint8_t { kControlling, kControlled };
enum class IceConnectionState : std::uint8_t { kNew, kChecking, kConnected, kCompleted, kDisconnected };
std::string_view ice_state_name(IceConnectionState state);

struct IceCredentials {
  std::string ufrag;  // 4 ice-chars
  std::string pwd;    // 24 ice-chars
};
IceCredentials random_ice_credentials(const base::RandomSource& random = base::random_bytes);

struct Transmit {
  Endpoint source;  // the local candidate it leaves from
  Endpoint destination;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::chrono::milliseconds kIcePacing{50};
inline constexpr std::chrono::milliseconds kIceInitialRto{500};
inline constexpr int kIceMaxTransmissions = 7;
inline constexpr std::chrono::seconds kConsentInterval{5};
inline constexpr std::chrono::seconds kConsentTimeout{30};

class IceAgent {
 public:
  IceAgent(IceRole role, base::SteadyTime now, base::RandomSource random = base::random_bytes);

  IceRole role() const { return role_; }
  const IceCredentials& local_credentials() const { return local_; }
  IceConnectionState state() const { return state_; }
  std::uint64_t tie_breaker() const { return tie_breaker_; }

  // A host candidate on `address` (its port is the socket's); repeats are ignored.
  void add_local_host_candidate(const Endpoint& address);
  const std::vector<Candidate>& local_candidates() const { return local_sdp_candidates_; }

  // Known once the remote description is applied; checks start then, on the candidates that came
  // before it too. The state moves to checking.
  void set_remote_credentials(std::string ufrag, std::string pwd, base::SteadyTime now);
  // Only component-1 UDP IPv4 candidates are checked; others and repeats are ignored. At most
  // kMaxRemoteCandidates remote candidates are kept, from descriptions, trickling and peer-reflexive
  // requests together; later ones are ignored, with one warning per agent.
  void add_remote_candidate(const Candidate& candidate, base::SteadyTime now);

  // Whether a STUN datagram is this agent's: a request whose USERNAME begins with our ufrag and
  // ":", or a response to a transaction we sent and still wait for.
  bool accepts_stun(std::span<const std::uint8_t> datagram) const;
  // Whether a check with `remote` has succeeded in either direction.
  bool has_checked_with(const Endpoint& remote) const { return checked_remotes_.contains(remote); }

  // One STUN datagram from `remote` received on `local` (which may be the unspecified address with
  // the socket's port). What does not verify is dropped.
  void handle_stun(base::SteadyTime now, const Endpoint& remote, const Endpoint& local,
                   std::span<const std::uint8_t> datagram);
  // Sends the checks, retransmissions and consent requests that are due and notices lost consent.
  void handle_timeout(base::SteadyTime now);

  std::optional<Transmit> poll_transmit();
  std::optional<IceConnectionState> poll_state_change();
  std::optional<base::SteadyTime> next_deadline() const;
  // (local, remote) of the selected pair, once one is nominated.
  std::optional<std::pair<Endpoint, Endpoint>> selected_pair() const;
  // Stops every check and consent request; nothing more is transmitted.
  void close();

 private:
  enum class PairState : std::uint8_t { kWaiting, kInProgress, kSucceeded, kFailed };
  struct RemoteCandidate {
    Endpoint endpoint;
    std::uint32_t priority;
  };
  struct Pair {
    std::size_t local;
    std::size_t remote;
    PairState state = PairState::kWaiting;
    bool valid = false;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: the peer sent USE-CANDIDATE on it
    bool nominating = false;           // controlling: a check with USE-CANDIDATE is due or running
  };
  struct Transaction {
    std::size_t pair;
    std::vector<std::uint8_t> bytes;
    base::SteadyTime next_send;
    std::chrono::milliseconds rto;
    int sends = 0;
    bool use_candidate = false;
    IceRole role_at_send;
    bool consent = false;
  };

  std::uint64_t pair_priority(const Pair& pair) const;
  std::optional<std::size_t> find_local(const Endpoint& local) const;
  // The remote's index; a new one is added unless the limit is reached (then nothing, and the
  // one warning).
  std::optional<std::size_t> find_or_add_remote(const Endpoint& remote, std::uint32_t priority);
  std::size_t find_or_add_pair(std::size_t local, std::size_t remote);
  bool can_check() const;
  // Pairs one new candidate with every candidate of the other side (once the remote credentials
  // are known), or every local with every remote.
  void pair_local(std::size_t local);
  void pair_remote(std::size_t remote);
  void form_pairs();
  void note_checked(const Endpoint& remote);
  void trigger(std::size_t pair);
  void start_check(std::size_t pair, base::SteadyTime now, bool consent);
  void send_response(const Endpoint& local, const Endpoint& remote, const StunMessage& reply);
  void handle_request(base::SteadyTime now, const Endpoint& remote, const Endpoint& local, const DecodedStun& request,
                      std::span<const std::uint8_t> datagram);
  void handle_response(base::SteadyTime now, const Endpoint& remote, const DecodedStun& response,
                       std::span<const std::uint8_t> datagram);
  void on_check_succeeded(std::size_t pair, bool use_candidate, base::SteadyTime now);
  void switch_role(IceRole role);
  void nominate_if_ready();
  void update_selection(base::SteadyTime now);
  void set_state(IceConnectionState state);
  void pump(base::SteadyTime now);
  TransactionId new_transaction_id();

  IceRole role_;
  base::RandomSource random_;
  IceCredentials local_;
  std::uint64_t tie_breaker_ = 0;
  std::optional<IceCredentials> remote_;
  IceConnectionState state_ = IceConnectionState::kNew;
  bool closed_ = false;

  std::vector<Endpoint> local_endpoints_;
  std::vector<Candidate> local_sdp_candidates_;
  std::vector<RemoteCandidate> remotes_;
  std::map<Endpoint, std::size_t> remote_index_;  // into remotes_
  bool remote_limit_warned_ = false;
  std::vector<Pair> pairs_;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> pair_index_;  // (local, remote) into pairs_
  std::deque<std::size_t> triggered_;
  std::map<TransactionId, Transaction> transactions_;
  std::set<Endpoint> checked_remotes_;
  std::optional<std::size_t> selected_;
  base::SteadyTime next_check_;
  base::SteadyTime next_consent_;
  base::SteadyTime last_consent_;

  std::deque<Transmit> transmits_;
  std::deque<IceConnectionState> state_changes_;
};

}  // namespace tavrel::agent::p2p::rtc
