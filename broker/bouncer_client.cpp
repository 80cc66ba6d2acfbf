/*
 * Checks the bouncer address and builds the client value from it; from_env_or picks its inputs
 * from the environment and then goes through make, so both ways pass the same check. Only the
 * scheme and the presence of a host are tested, and the address is then kept whole, as given.
 * Copying a client clones its key.
 */
#include "broker/bouncer_client.hpp"

#include <cstdlib>


namespace tovrel::broker::bouncer {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Result<BouncerClient> BouncerClient::make(std::string_view address, std::optional<SecretText> key) {
  std::string_view rest;
  if (address.starts_with("https://")) {
    rest = address.substr(8);
  } else if (address.starts_with("http://")) {
    rest = address.substr(7);
  } else {
    return fail("invalid_input", "The bouncer address must start with http:// or https://.");
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':') return fail("invalid_input", "The bouncer address has no host.");
  return BouncerClient(std::string(address), std::move(key));
}

Result<BouncerClient> BouncerClient::from_env_or(std::string_view fallback) {
  std::string_view address = fallback;
  if (auto named = env_value("TOVREL_BOUNCER_URL"); named && !blank(*named)) address = *named;
  std::optional<SecretText> key;
  if (auto given = env_value("TOVREL_BOUNCER_KEY"); given && !given->empty()) key.emplace(*given);
  return make(address, std::move(key));
}

BouncerClient::BouncerClient(const BouncerClient& other) : address_(other.address_) {
  if (other.key_) key_.emplace(other.key_->clone());
}

BouncerClient& BouncerClient::operator=(const BouncerClient& other) {
  // Without this test, self-assignment would reset the key below and then find nothing left to
  // clone.
  if (this == &other) return *this;
  address_ = other.address_;
  key_.reset();
  if (other.key_) key_.emplace(other.key_->clone());
  return *this;
}

}  // namespace tovrel::broker::bouncer
