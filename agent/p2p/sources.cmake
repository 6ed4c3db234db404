# The P2P event loop (its thread, UDP socket, peers and the queues to the daemon) and the service
# holding the transfer records and the daemon's handle on the loop.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
)
