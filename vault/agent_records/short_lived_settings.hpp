// Kinds of temporary credential that an item can be marked for, and the small settings
// record of four of them (role, region, repositories, permissions, scopes, token
// endpoint), with the strict reader, the checks and their messages, and the writer of
// the JSON kept in the item's `short_lived` row. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrel::vault::short_lived {

enum class ShortLivedKind : std::uint8_t {
  AwsSts = 0,
  GithubApp = 1,
  GoogleServiceAccount = 2,
  OauthRefresh = 3,
  CloudflareToken = 4,
  PlanetscalePassword = 5,
  NeonRole = 6,
};

// The stored word ("aws_sts", ...), which is also the display form.
std::string_view word(ShortLivedKind kind);
// The text used in the owner's activity records.
std::string_view label(ShortLivedKind kind);
std::optional<ShortLivedKind> parse_kind(std::string_view text);
// Kinds kept for a later version: no settings, no fields, never created.
bool is_reserved(ShortLivedKind kind);

struct AwsStsSettings {
  std::optional<std::string> role_arn;
  std::optional<std::string> policy;  // the JSON text of a policy object
  std::optional<std::string> region;
  std::optional<std::vector<std::string>> services;
  friend bool operator==(const AwsStsSettings&, const AwsStsSettings&) = default;
};

enum class GithubPermission : std::uint8_t { Read = 0, Write = 1, Admin = 2 };
// Sorted by name in byte order, names distinct.
using GithubPermissions = std::vector<std::pair<std::string, GithubPermission>>;

struct GithubAppSettings {
  std::optional<std::vector<std::string>> repositories;
  std::optional<GithubPermissions> permissions;
  std::optional<std::string> api_url;
  friend bool operator==(const GithubAppSettings&, const GithubAppSettings&) = default;
};

struct GoogleSettings {
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> impersonate;
  friend bool operator==(const GoogleSettings&, const GoogleSettings&) = default;
};

enum class OauthClientAuth : std::uint8_t { Basic = 0, Body = 1 };

struct OauthSettings {
  std::string token_url;
  OauthClientAuth client_auth = OauthClientAuth::Basic;
  std::optional<std::string> revoke_url;
  std::optional<std::string> scope;
  friend bool operator==(const OauthSettings&, const OauthSettings&) = default;
};

using ShortLivedSettings = std::variant<AwsStsSettings, GithubAppSettings, GoogleSettings, OauthSettings>;

inline constexpr std::size_t kMaxSettingsBytes = 16384;

// Reads and checks a settings text for a kind; the error is a complete lower-case
// sentence for the caller to act on.
std::expected<ShortLivedSettings, std::string> parse_checked(ShortLivedKind kind, std::string_view text);
// None when every rule holds, else the message of the first rule that fails.
std::optional<std::string> check(const ShortLivedSettings& settings);
// Compact JSON in field order, absent optional fields left out.
std::string to_json(const ShortLivedSettings& settings);

// Validators of setting texts.
bool is_https_url(std::string_view text);
bool is_aws_region(std::string_view text);
bool is_aws_role_arn(std::string_view text);
bool is_service_account_email(std::string_view text);
// The lower-cased authority of an https:// URL; empty for anything else.
std::string url_authority(std::string_view text);

}  // namespace tovrel::vault::short_lived
