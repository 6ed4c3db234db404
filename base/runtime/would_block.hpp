#pragma once
// A non-blocking socket's "not now": the operation would have to wait for the socket to be ready.
// Both codes, as Asio may report either.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace tavrel::base {

inline bool is_would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace tavrel::base
