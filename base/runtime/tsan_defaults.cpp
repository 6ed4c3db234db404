// Settings that ThreadSanitizer reads at start, linked into every program so that a program run
// straight, under CTest or as a test's child process sees the same. Empty in any other build.

#if defined(__SANITIZE_THREAD__)
extern "C" {

// Both are correct code that ThreadSanitizer cannot follow:
// - Asio frees a shared executor after a release decrement and an acquire fence; a standalone
//   fence is not modelled, so the delete that follows on another thread reads as a race.
// - Asio's signal handler reads the descriptor it writes the signal number to; the descriptor is
//   set under a lock before the handler is installed, which the handler, being a handler, cannot
//   take.
const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::impl\n"
         "race:boost_asio_signal_handler\n";
}

// Some tests fork and run code in the child (a process that flushes its log and exits); the child
// has only the forking thread, which those tests rely on.
const char* __tsan_default_options() { return "die_after_fork=0"; }

}  // extern "C"
#endif
