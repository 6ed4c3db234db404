#pragma once
// IpcClientError: the IPC client's error, four kinds with a detail text each. Values; any thread.
//
// What a caller reads from the kind: Connection and Io mean the daemon could not be reached (or
// the socket failed under the call); Request and Response mean it was reached and the call failed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::ipc {

class IpcClientError {
 public:
  enum class Kind : std::uint8_t { kConnection, kRequest, kResponse, kIo };

  IpcClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static IpcClientError connection(std::string detail) { return {Kind::kConnection, std::move(detail)}; }
  static IpcClientError request(std::string detail) { return {Kind::kRequest, std::move(detail)}; }
  static IpcClientError response(std::string detail) { return {Kind::kResponse, std::move(detail)}; }
  static IpcClientError io(std::string detail) { return {Kind::kIo, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "connection: {detail}", "request: {detail}", "response: {detail}" or "io: {detail}".
  std::string display() const { return std::string(prefix(kind_)) + detail_; }

  bool operator==(const IpcClientError&) const = default;

 private:
  static std::string_view prefix(Kind kind) {
    switch (kind) {
      case Kind::kConnection: return "connection: ";
      case Kind::kRequest: return "request: ";
      case Kind::kResponse: return "response: ";
      case Kind::kIo: return "io: ";
    }
    return "io: ";
  }

  Kind kind_;
  std::string detail_;
};

}  // namespace tavrel::ipc
