// The account error of Tovrel Connect, the hosted account service: a kind and, for two
// kinds, a payload, each shown as one fixed sentence. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovrel::connect {

enum class ConnectErrorKind : std::uint8_t {
  Unreachable,
  Interrupted,
  SignInRefused,
  DeviceRemoved,
  JoinPending,
  JoinRefused,
  AccountRequired,
  AccountLimit,
  NotInGroup,
  Forbidden,
  NotFound,
  Conflict,
  AccountIdTaken,
  Wait,     // payload: seconds
  Refused,  // payload: the HTTP status and the service's code
  InvalidValue,
  Local,
};

class ConnectError {
 public:
  ConnectError(ConnectErrorKind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static ConnectError wait(std::uint64_t seconds);
  static ConnectError refused(std::uint16_t status, std::string code);

  ConnectErrorKind kind() const { return kind_; }
  std::uint64_t seconds() const { return seconds_; }
  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }

  // The sentence shown to the owner.
  std::string text() const;

  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  ConnectErrorKind kind_;
  std::uint64_t seconds_ = 0;
  std::uint16_t status_ = 0;
  std::string code_;
};

// The sentence, for diagnostics and test output.
inline std::ostream& operator<<(std::ostream& out, const ConnectError& error) { return out << error.text(); }

template <class T>
using ConnectResult = Expected<T, ConnectError>;

}  // namespace tovrel::connect
