// p2p_test_peer: a real P2P event loop for a peer written in another language to drive.
//
// The loop is bound to 127.0.0.1:0 with the candidate 127.0.0.1 and knows one contact, "peer".
// One JSON object per line:
//   standard input   {"type":"connect"}
//                    {"type":"signal","signal":{"type":"Offer"|"Answer","sdp":..} or {"type":"IceCandidate","candidate":..}}
//                    {"type":"send","data":"<Base64>"}
//                    {"type":"send","data":"<Base64>","count":<n>}  the same message n times (1 to 100,000),
//                        each sent again at once while the loop answers "DataChannel buffer full", so
//                        that a run of sends measures the loop and not this pipe; one reply for all
//                    {"type":"disconnect"}
//                    {"type":"digests"}  from now on, received data is written as its size and SHA-256
//                        rather than its bytes, so that a run of large messages measures the loop
//                        and not this pipe
//   standard output  every event of the loop:
//                    {"event":"Signal","signal":<the signal as the bridge writes it>}
//                    {"event":"StateChanged","state":"Connecting"}
//                    {"event":"ChannelOpened"}
//                    {"event":"DataReceived","data":"<Base64>"}
//                        or after "digests" {"event":"DataReceived","size":<n>,"sha256":"<hex>"}
//                    and the answer to each connect and send, once the loop has given it:
//                    {"reply":"connect"|"send","ok":true} or {"reply":..,"ok":false,"error":"<text>"}
// A line that cannot be read is answered {"error":"<why>"} and changes nothing. The program ends
// with status 0 once standard input closes and the loop has stopped. With TAVREL_LOG set, the
// loop's log goes to standard error.
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/p2p/event_loop.hpp"
#include "agent/p2p/signal.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log/init.hpp"

namespace {

namespace p2p = tavrel::agent::p2p;
using nlohmann::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kContact = "peer";
// Every wait on the loop is bounded, so that a stuck loop ends this program rather than the test.
constexpr auto kLoopAnswerWait = 20s;
constexpr std::uint64_t kMaxSendCount = 100'000;

std::mutex output_mutex;

void emit_text(std::string_view line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line << '\n' << std::flush;
}

void emit(const json& line) { emit_text(line.dump()); }

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

json event_line(const p2p::P2pEvent& event) {
  return std::visit(
      [](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, p2p::P2pSignalEvent>) {
          return {{"event", "Signal"}, {"signal", json::parse(p2p::write_p2p_signal(e.signal))}};
        } else if constexpr (std::is_same_v<E, p2p::P2pStateChanged>) {
          return {{"event", "StateChanged"}, {"state", std::string(p2p::p2p_connection_state_name(e.state))}};
        } else if constexpr (std::is_same_v<E, p2p::P2pChannelOpened>) {
          return {{"event", "ChannelOpened"}};
        } else {
          return {{"event", "DataReceived"}, {"data", to_base64(e.data)}};
        }
      },
      event);
}

// Received data is written as it stands (Base64 needs no escaping), sparing a large line the JSON
// writer's pass over each character; or as its size and digest.
void print_event(const p2p::P2pEvent& event, bool digests) {
  if (const auto* data = std::get_if<p2p::P2pDataReceived>(&event)) {
    if (!digests) return emit_text(R"({"event":"DataReceived","data":")" + to_base64(data->data) + R"("})");
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), data->data.data(), data->data.size());
    return emit_text(R"({"event":"DataReceived","size":)" + std::to_string(data->data.size()) + R"(,"sha256":")" +
                     tavrel::base::hex_encode(digest) + R"("})");
  }
  emit(event_line(event));
}

// Runs `task` on a runtime of the calling thread, waking as soon as it ends; nothing when it has not
// ended within `limit`.
template <class T>
std::optional<T> wait_within(asio::awaitable<std::optional<T>> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context(1);
  std::optional<T> out;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto first = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 0) out = std::move(std::get<0>(first));
      },
      asio::detached);
  context.run();
  return out;
}

class TestPeer {
 public:
  TestPeer() {
    auto [command_sender, command_receiver] = tavrel::base::bounded_channel<p2p::P2pCommand>(p2p::kP2pCommandQueueCapacity);
    auto [event_sender, event_receiver] = tavrel::base::bounded_channel<p2p::P2pEvent>(p2p::kP2pEventQueueCapacity);
    auto [completion_sender, completion_receiver] = tavrel::base::bounded_channel<std::monostate>(1);
    commands_.emplace(std::move(command_sender));
    completion_.emplace(std::move(completion_receiver));
    p2p::P2pLoopOptions options;
    options.bind = {boost::asio::ip::address_v4::loopback(), 0};
    options.local_candidates = {boost::asio::ip::address_v4::loopback()};
    loop_ = std::thread([commands = std::move(command_receiver), events = std::move(event_sender),
                         completion = std::move(completion_sender), options = std::move(options)]() mutable {
      p2p::run_p2p_event_loop(std::move(commands), std::move(events), std::move(completion), std::move(options));
    });
    printer_ = std::thread([this, events = std::move(event_receiver)]() mutable { print_events(events); });
  }

  // Lets the loop end and waits for it and for the last events. False when the loop did not end.
  bool stop() {
    commands_.reset();
    const bool ended = wait_within(completion_->receive(), kLoopAnswerWait).has_value();
    if (!ended) {
      printer_context_.stop();
      printer_.join();
      loop_.detach();
      return false;
    }
    // The loop's event sender is gone with the loop: the printer ends after its last event.
    printer_.join();
    loop_.join();
    return true;
  }

  void handle(const std::string& text) {
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("type") || !line["type"].is_string()) {
      emit({{"error", "not a JSON object with a \"type\""}});
      return;
    }
    const std::string type = line["type"];
    if (type == "connect") {
      call("connect", [](p2p::P2pReplySender reply) { return p2p::P2pCommand{p2p::P2pConnect{kContact, std::move(reply)}}; });
    } else if (type == "signal") {
      auto signal = line.contains("signal") ? p2p::parse_p2p_signal(line["signal"].dump())
                                            : tavrel::base::Expected<p2p::P2PSignal, std::string>(
                                                  tavrel::base::unexpected(std::string("missing \"signal\"")));
      if (!signal) return emit({{"error", "signal: " + signal.error()}});
      command(p2p::P2pSignalCommand{kContact, std::move(*signal)});
    } else if (type == "send") {
      const auto data = line.contains("data") && line["data"].is_string()
                            ? tavrel::base::base64_decode_strict(line["data"].get<std::string>())
                            : std::nullopt;
      if (!data) return emit({{"error", "send: \"data\" is not Base64"}});
      if (!line.contains("count")) {
        return call("send", [&](p2p::P2pReplySender reply) { return p2p::P2pCommand{p2p::P2pSend{kContact, *data, std::move(reply)}}; });
      }
      const auto& count = line["count"];
      if (!count.is_number_unsigned() || count.get<std::uint64_t>() < 1 || count.get<std::uint64_t>() > kMaxSendCount) {
        return emit({{"error", "send: \"count\" is not a whole number from 1 to 100000"}});
      }
      send_repeated(*data, count.get<std::size_t>());
    } else if (type == "disconnect") {
      command(p2p::P2pDisconnect{kContact});
    } else if (type == "digests") {
      digests_ = true;
    } else {
      emit({{"error", "unknown type " + type}});
    }
  }

 private:
  void command(p2p::P2pCommand command) {
    const auto sent = wait_within(as_optional(commands_->send(std::move(command))), kLoopAnswerWait);
    if (sent != tavrel::base::SendStatus::kOk) emit({{"error", "the loop took no command"}});
  }

  // The loop's answer to the command `build` makes; nothing when it gave none in time.
  template <class Build>
  std::optional<tavrel::agent::Result<void>> ask(Build build) {
    auto [reply, answer] = p2p::p2p_reply_channel();
    command(build(std::move(reply)));
    return wait_within(answer.receive(), kLoopAnswerWait);
  }

  static void emit_reply(const char* name, const std::optional<tavrel::agent::Result<void>>& result) {
    json line = {{"reply", name}, {"ok", result && *result}};
    if (!result) line["error"] = "no answer from the loop";
    if (result && !*result) line["error"] = result->error().display();
    emit(line);
  }

  template <class Build>
  void call(const char* name, Build build) {
    emit_reply(name, ask(build));
  }

  // Sends `data` `count` times. A send the loop refuses for a full buffer is made again at once: the
  // refusal comes after the loop has taken the datagrams waiting (their acknowledgements make room),
  // so no pause of ours bounds the rate. Each message is given kLoopAnswerWait to be taken.
  void send_repeated(const std::vector<std::uint8_t>& data, std::size_t count) {
    std::optional<tavrel::agent::Result<void>> result;
    for (std::size_t sent = 0; sent < count; ++sent) {
      const auto deadline = std::chrono::steady_clock::now() + kLoopAnswerWait;
      for (;;) {
        result = ask([&](p2p::P2pReplySender reply) { return p2p::P2pCommand{p2p::P2pSend{kContact, data, std::move(reply)}}; });
        const bool full = result && !*result && result->error().display().find("DataChannel buffer full") != std::string::npos;
        if (!full || std::chrono::steady_clock::now() > deadline) break;
      }
      if (!result || !*result) break;
    }
    emit_reply("send", result);
  }

  // Prints every event as it comes, until the loop is gone (or stop() gives up on it).
  void print_events(p2p::P2pEventReceiver& events) {
    asio::co_spawn(
        printer_context_,
        [&]() -> asio::awaitable<void> {
          while (auto event = co_await events.receive()) print_event(*event, digests_.load());
        },
        asio::detached);
    printer_context_.run();
  }

  std::optional<p2p::P2pCommandSender> commands_;
  std::optional<tavrel::base::ChannelReceiver<std::monostate>> completion_;
  asio::io_context printer_context_{1};
  std::atomic<bool> digests_{false};
  std::thread loop_;
  std::thread printer_;
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  // Lines of a send are large: read them in blocks, not a character at a time.
  std::ios::sync_with_stdio(false);
  // Standard input is read on this thread while the printer thread writes events. Tied, each read
  // would flush std::cout outside the output mutex; two threads flushing the one buffer write the
  // same bytes twice, and a line would reach the peer twice. Every line is flushed as written.
  std::cin.tie(nullptr);
  std::optional<tavrel::base::log::LogFlushGuard> log_guard;
  if (std::getenv("TAVREL_LOG") != nullptr) log_guard = tavrel::base::log::init_logging(std::nullopt);
  TestPeer peer;
  for (std::string text; std::getline(std::cin, text);) {
    if (!text.empty()) peer.handle(text);
  }
  return peer.stop() ? 0 : 1;
}
