# The P2P event loop: its thread, UDP socket, peers and the queues to the daemon.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
)
