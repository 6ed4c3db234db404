#pragma once
// run_cli: the main task of every process. It prepares what every role shares (TLS library,
// the parsed command line, logging), runs exactly one subcommand, and turns its outcome into
// output and an exit status.

#include <boost/asio/awaitable.hpp>

#include "zizaru/relay/auth_recovery.hpp"

namespace tavrel::zizaru {

// The process's relay auth-token cache. main seeds it from TAVREL_AUTH_TOKEN (removing the
// variable) before the runtime starts any thread; the daemon's relay context holds it.
AuthTokenCache& process_auth_token_cache();

// Returns normally for status 0; every other status ends the process from inside.
boost::asio::awaitable<void> run_cli(int argc, char** argv);

}  // namespace tavrel::zizaru
