// What the broker knows of the bouncer model: the client settings that reach the model
// server (its address and optional key), and the gate through which the local model
// server, when the app runs one, offers a fresher client and says why the model cannot
// answer now.
//
// BouncerClient is a plain value (its key is kept in a wiped buffer and copied on
// purpose). ModelGate implementations must be safe to call from any broker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::bouncer {

// The address the broker uses when the environment names none: the local model server.
inline constexpr std::string_view kDefaultAddress = "http://127.0.0.1:8770";

class BouncerClient {
 public:
  // Fails when `address` is not an http:// or https:// address with a host.
  static Result<BouncerClient> make(std::string_view address, std::optional<SecretText> key);
  // TOVREL_BOUNCER_URL when set and not blank, else `fallback`; the key from
  // TOVREL_BOUNCER_KEY (an empty value counts as none).
  static Result<BouncerClient> from_env_or(std::string_view fallback);

  BouncerClient(const BouncerClient& other);
  BouncerClient& operator=(const BouncerClient& other);
  BouncerClient(BouncerClient&&) noexcept = default;
  BouncerClient& operator=(BouncerClient&&) noexcept = default;

  const std::string& address() const { return address_; }
  const std::optional<SecretText>& key() const { return key_; }

 private:
  BouncerClient(std::string address, std::optional<SecretText> key)
      : address_(std::move(address)), key_(std::move(key)) {}
  std::string address_;
  std::optional<SecretText> key_;
};

class ModelGate {
 public:
  virtual ~ModelGate() = default;
  // The client that reaches the model now, if any.
  virtual std::optional<BouncerClient> bouncer_client() const = 0;
  // Why the model cannot answer now ("The bouncer is off in Settings."), or nothing.
  virtual std::optional<std::string> before_model() const = 0;
};

}  // namespace tovrel::broker::bouncer
