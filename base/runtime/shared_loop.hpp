#pragma once
// A loop of one's own that lends itself to the blocking pool the way a Runtime's loop does.

#include <boost/asio/io_context.hpp>

#include <memory>

namespace tavrel::base {

// Runs `loop` on the calling thread until it has no work left, lending the loop to the blocking
// jobs it starts as a Runtime lends its own: each holds a share until it has handed its result
// back, so the loop's owner may drop its share as soon as this returns, even while a job's
// hand-back is still on its way out.
void run_shared_loop(const std::shared_ptr<boost::asio::io_context>& loop);

}  // namespace tavrel::base
