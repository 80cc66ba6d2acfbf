// A Google service-account key as the JSON file that Google hands out. Only its form is
// checked here; the key is not used. The texts read from it are wiped after use.
// Pure; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::vault::lease::google {

class ServiceAccountKey {
 public:
  // Accepts one JSON object with distinct keys whose `type` is "service_account", whose
  // `client_email` is a service-account address, whose `private_key` is a PEM private
  // key and whose `token_uri` is an https:// URL. The error is the reason as a sentence
  // ending in a full stop, for messages such as "... is not a service-account key: <reason>".
  static std::expected<ServiceAccountKey, std::string> read(std::string_view text);

  const std::string& client_email() const { return client_email_; }
  const SecretText& private_key() const { return private_key_; }
  const std::string& token_uri() const { return token_uri_; }
  // 1 to 128 ASCII letters and digits when the document gives such an id.
  const std::optional<std::string>& private_key_id() const { return private_key_id_; }

 private:
  std::string client_email_;
  SecretText private_key_;
  std::string token_uri_;
  std::optional<std::string> private_key_id_;
};

}  // namespace tovrel::vault::lease::google
