# The contact, identity and settings, message request and notification policy tools of the
# dispatcher: joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/contact_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_tools.cpp
)
