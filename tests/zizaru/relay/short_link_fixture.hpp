#pragma once
// A TestRelay on loopback HTTPS serving the short-link routes, a client context that trusts the
// test CA, and an io_context on two threads that runs the coroutines under test while the test's
// own thread drives the manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/time.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"
#include "zizaru/relay/short_link.hpp"

namespace tavrel::test {

class ShortLinkRelayFixture : public ::testing::Test {
 protected:
  ShortLinkRelayFixture() {
    relay.set_http_handler(routes.handler());
    routes.add_token("tok1");
    threads[0] = std::thread([this] { io.run(); });
    threads[1] = std::thread([this] { io.run(); });
  }
  ~ShortLinkRelayFixture() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(relay.port()); }

  std::shared_ptr<zizaru::ShortLinkClient> make_client(
      const protocol::MailboxId& mailbox, std::string token = "tok1",
      std::chrono::milliseconds timeout = zizaru::kShortLinkTimeout) {
    return std::make_shared<zizaru::ShortLinkClient>(base_url(), std::move(token), mailbox, tls, clock, timeout);
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }
  // Starts `task` on the fixture's threads.
  template <class T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, wrap(std::move(task)), boost::asio::use_future);
  }
  std::future<void> start(boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  }
  // Waits (bounded in real time) for a started task.
  template <class T>
  static T finish(std::future<std::optional<T>> future) {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    return std::move(*future.get());
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return finish(start(std::move(task)));
  }
  void run(boost::asio::awaitable<void> task) {
    auto future = start(std::move(task));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    future.get();
  }
  // Waits in real time until something sleeps on the manual clock.
  bool wait_for_sleeper() {
    return relay.wait_until([this] { return clock.sleepers() > 0; });
  }

  base::ManualClock clock;
  TestPki pki;
  TestRelay relay{TestRelayOptions{true, &pki, 0, &clock}};
  ShortLinkRoutes routes{&clock};
  std::shared_ptr<boost::asio::ssl::context> tls = zizaru::make_short_link_tls_context({pki.root().cert_pem});
  boost::asio::io_context io{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread threads[2];
};

}  // namespace tavrel::test
