#pragma once
// GET /v1/push/subscribe: the push bus as a server-sent-event stream, for one follower at a time
// (the Hermes push hook). The token is checked on either listener; the follower's hook version,
// when its User-Agent gives one, is stored on the active Hermes routes.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_core.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

// The version word of a "tavrel-hermes-hook/{version} ..." User-Agent: 1 to 32 bytes, the first
// white-space-separated word after the prefix. Nothing for a missing header, a byte other than
// tab or visible ASCII, another product, or a word of another length.
std::optional<std::string> hermes_hook_version(const std::optional<std::string>& user_agent);

// 401 (code 1001) without the current token; 409 (code 4009) while another follower holds the
// bus; else the stream of "push" events. The receiver is taken before the version is recorded, so
// of any number of concurrent subscribes exactly one gets the stream.
boost::asio::awaitable<RouterResult> push_subscribe_sse(std::shared_ptr<agent::AgentCore> core,
                                                        const IpcRequest& request, std::filesystem::path data_dir,
                                                        base::Clock& clock);

}  // namespace tavrel::zizaru
