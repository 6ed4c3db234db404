#pragma once
// SecurityAlertService: reads the findings about messages and contacts (`security_alerts`) that
// the user has not acknowledged. Nothing in the agent acknowledges or deletes an alert. Shared by
// every task; the read runs on the blocking pool under the database lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent {

struct SecurityAlertRow {
  std::string alert_id;
  std::string alert_type;
  std::optional<std::string> source_contact_id;
  std::optional<std::string> source_message_id;
  std::string severity;
  std::optional<std::string> detail;
  bool acknowledged = false;
  std::int64_t created_at = 0;
  bool operator==(const SecurityAlertRow&) const = default;
};

class SecurityAlertService {
 public:
  virtual ~SecurityAlertService() = default;
  // At most `limit` unacknowledged alerts, newest first.
  virtual boost::asio::awaitable<Result<std::vector<SecurityAlertRow>>> list_unacknowledged(std::uint32_t limit) = 0;
};

std::shared_ptr<SecurityAlertService> make_security_alert_service(std::shared_ptr<Database> db);

}  // namespace tavrel::agent
