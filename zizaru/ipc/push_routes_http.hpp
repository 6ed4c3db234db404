#pragma once
// The push hook's three routes as the router calls them: the POST routes read and decode their
// body first (415, 400, 413 or 422 in plain text), before the handler looks at the token.

#include <boost/asio/awaitable.hpp>

#include "zizaru/ipc/push_routes.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

boost::asio::awaitable<RouterResult> serve_push_routes_list(const PushRouteContext& context, const IpcRequest& request);
boost::asio::awaitable<RouterResult> serve_auto_register(const PushRouteContext& context, const IpcRequest& request);
boost::asio::awaitable<RouterResult> serve_whatsapp_window_ping(const PushRouteContext& context,
                                                                const IpcRequest& request);

}  // namespace tavrel::zizaru
