# The mcp-server command: the process's preparation around the MCP stdio server of the agent library.
tavrel_add_library(tavrel_zizaru_mcp_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp_server.cpp
  LINKS
    tavrel_base
    tavrel_agent
    tavrel_zizaru_config
    tavrel_zizaru_daemon
    tavrel_asio)
