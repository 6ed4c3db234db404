/*
 * Sets up a listening TCP socket that only this machine can reach; a step that fails throws.
 */
#include "tests/support/loopback_listener.hpp"

#include <boost/asio/ip/address.hpp>

namespace tavrel::test {

std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  using tcp = boost::asio::ip::tcp;
  acceptor.open(tcp::v4());
  // Must come before bind, or the bind gains nothing from it.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace tavrel::test
