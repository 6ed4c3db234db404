# Notifications: PushParams as JSON, the channel interface, the MCP, SSE and desktop (OS) channels, the
# policy store, the engine and the daemon's set of it; joined to tavrel_agent from its own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/push_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channels/mcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channels/sse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channels/os.cpp
  ${CMAKE_CURRENT_LIST_DIR}/policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_engine.cpp
)
