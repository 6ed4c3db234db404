# The pairing tools of the dispatcher (codes and invite links, accept, check and revoke): joined to
# tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pairing_code_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairing_accept_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pairing_check_tools.cpp
)
