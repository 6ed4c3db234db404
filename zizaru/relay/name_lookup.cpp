#include "zizaru/relay/name_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"

// g++ 12 reports asio's awaitable frame allocator as mismatched inside coroutines at -O2; both sides
// are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::zizaru {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs on the I/O context, apart from the caller, and hands the answer over only if someone still
// waits for it. The job owns what it reads: a context torn down while the lookup runs destroys this
// frame without waiting for the job.
asio::awaitable<void> run_lookup(std::string host, std::string port, NameResolver resolve,
                                 base::ChannelSender<NameLookup> answer) {
  auto job = base::spawn_blocking(
      [host = std::move(host), port = std::move(port), resolve] { return resolve(host, port); });
  NameLookup found = co_await std::move(job);
  (void)answer.try_send(std::move(found));
}

// An IP literal and a numeric port, as most of our peers are named, need no lookup.
std::optional<tcp::endpoint> literal_endpoint(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  std::uint16_t number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec || parsed != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return tcp::endpoint(address, number);
}

}  // namespace

NameLookup system_name_lookup(const std::string& host, const std::string& port) {
  asio::io_context context;  // the synchronous resolve needs one; no handler runs on it
  tcp::resolver resolver(context);
  NameLookup found;
  const auto results = resolver.resolve(host, port, found.error);
  for (const auto& entry : results) found.endpoints.push_back(entry.endpoint());
  return found;
}

asio::awaitable<NameLookup> look_up_name(std::string host, std::string port, NameResolver resolve) {
  if (auto endpoint = literal_endpoint(host, port)) co_return NameLookup{{}, {*endpoint}};
  auto [answer_tx, answer_rx] = base::bounded_channel<NameLookup>(1);
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_lookup(std::move(host), std::move(port), resolve, std::move(answer_tx)), asio::detached);
  std::optional<NameLookup> answer = co_await answer_rx.receive();
  // Every sender gone without an answer: the job itself failed (it threw).
  if (!answer) co_return NameLookup{asio::error::host_not_found, {}};
  co_return std::move(*answer);
}

}  // namespace tavrel::zizaru
