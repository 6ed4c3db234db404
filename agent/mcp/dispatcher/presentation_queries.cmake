# Push-route rules, message presentation, the unread summary, marketplace entries and the tools'
# own database queries: joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/push_route_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unread_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/marketplace_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tool_queries.cpp
)
