/*
 * Turns the settings text of a credential kind into a typed record and back. parse_checked bounds
 * the size, parses the JSON, has read_record pick the variant alternative and enforce keys and
 * types, then calls check for the rules on values. to_json goes the other way and checks nothing,
 * so a record built in code is only as valid as its builder made it unless it goes through check
 * first. The functions share nothing but constant tables and limits.
 */
#include "vault/agent_records/short_lived_settings.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::vault::short_lived {
namespace {

using json::Json;
using json::OrderedJson;

struct KindNames {
  std::string_view word;
  std::string_view label;
};

// The position of a row is the numeric value of its ShortLivedKind: word and label index with the
// enum, and parse_kind casts the index back. A new kind needs its row at the matching place, since
// swapping two rows would make a word read back as a different kind.
constexpr std::array<KindNames, 7> kKinds{{
    {"aws_sts", "AWS temporary credentials (STS)"},
    {"github_app", "GitHub App installation token"},
    {"google_service_account", "Google service account access token"},
    {"oauth_refresh", "OAuth access token from a refresh token"},
    {"cloudflare_token", "Cloudflare token for one run"},
    {"planetscale_password", "PlanetScale password for one run"},
    {"neon_role", "Neon role for one run"},
}};

// The leading dot belongs to the match, so what stands between "@" and the suffix is the bare
// project, which can then be tested for being empty.
constexpr std::string_view kServiceAccountSuffix = ".iam.gserviceaccount.com";
constexpr std::size_t kMaxUrlBytes = 2048;

constexpr std::string_view kTooLong = "the settings are longer than 16384 bytes.";
constexpr std::string_view kReserved = "this kind is reserved for a later version of Tovrel.";
constexpr std::string_view kNotRecord =
    "the settings are not a JSON object of known, distinct fields of the right types.";

// A shape error while reading a record; the one message above covers all of them.
struct Shape {};
template <class T>
using Read = std::expected<T, Shape>;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The range leaves out space (32) and DEL (127). Bytes of multi-byte UTF-8 fail too, whether char
// is signed (negative) or unsigned (above 126).
bool printable(char c) { return c >= 33 && c <= 126; }

// A JSON null reads as an absent field, so {"region":null} is accepted and gives the same record
// as {}. The outer result carries the type error, the inner optional the absence.
Read<std::optional<std::string>> opt_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(Shape{});
  return v.get<std::string>();
}

Read<std::optional<std::vector<std::string>>> opt_strings(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // An empty array passes here and yields a present but empty list; names_ok and check_google
  // refuse it later with a message that names the field.
  if (!v.is_array()) return std::unexpected(Shape{});
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return std::unexpected(Shape{});
    out.push_back(e.get<std::string>());
  }
  return out;
}

Read<std::optional<GithubPermissions>> opt_permissions(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::unexpected(Shape{});
  GithubPermissions out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(Shape{});
    const std::string& w = it.value().get_ref<const std::string&>();
    GithubPermission p;
    if (w == "read") {
      p = GithubPermission::Read;
    } else if (w == "write") {
      p = GithubPermission::Write;
    } else if (w == "admin") {
      p = GithubPermission::Admin;
    } else {
      return std::unexpected(Shape{});
    }
    out.emplace_back(it.key(), p);
  }
  // GithubPermissions promises name order, and its equality compares element by element, so
  // records built from differently ordered JSON become equal and are written identically.
  std::ranges::sort(out, {}, &GithubPermissions::value_type::first);
  return out;
}

// Calls `on_key` for every member; an unknown key (on_key returns false) is a shape error.
template <class F>
Read<void> each_member(const Json& obj, F&& on_key) {
  // Stops at the first failing member. Fields assigned before that stay set in the caller's local
  // record, which read_record drops on error.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto r = on_key(it.key(), it.value());
    if (!r) return r;
  }
  return {};
}

// Joins a reader to its destination: an error passes through and leaves `out` untouched, while a
// success overwrites it, with nullopt if the JSON value was null.
template <class T>
Read<void> assign(std::optional<T>& out, Read<std::optional<T>>&& r) {
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Decides only on key names and JSON types; whether a region or URL is well formed is left to
// check. Each branch fills the struct of its kind, and returning that struct selects the variant
// alternative.
Read<ShortLivedSettings> read_record(ShortLivedKind kind, const Json& obj) {
  const Shape shape;
  switch (kind) {
    case ShortLivedKind::AwsSts: {
      AwsStsSettings s;
      auto r = each_member(obj, [&](const std::string& k, const Json& v) -> Read<void> {
        if (k == "role_arn") return assign(s.role_arn, opt_string(v));
        if (k == "policy") return assign(s.policy, opt_string(v));
        if (k == "region") return assign(s.region, opt_string(v));
        if (k == "services") return assign(s.services, opt_strings(v));
        return std::unexpected(shape);
      });
      if (!r) return std::unexpected(r.error());
      return s;
    }
    case ShortLivedKind::GithubApp: {
      GithubAppSettings s;
      auto r = each_member(obj, [&](const std::string& k, const Json& v) -> Read<void> {
        if (k == "repositories") return assign(s.repositories, opt_strings(v));
        if (k == "permissions") return assign(s.permissions, opt_permissions(v));
        if (k == "api_url") return assign(s.api_url, opt_string(v));
        return std::unexpected(shape);
      });
      if (!r) return std::unexpected(r.error());
      return s;
    }
    case ShortLivedKind::GoogleServiceAccount: {
      GoogleSettings s;
      auto r = each_member(obj, [&](const std::string& k, const Json& v) -> Read<void> {
        if (k == "scopes") return assign(s.scopes, opt_strings(v));
        if (k == "impersonate") return assign(s.impersonate, opt_string(v));
        return std::unexpected(shape);
      });
      if (!r) return std::unexpected(r.error());
      return s;
    }
    case ShortLivedKind::OauthRefresh: {
      OauthSettings s;
      // Read into optionals first because both are required, while the struct holds plain values
      // that cannot show absence. A null counts as missing here. An empty token_url still gets
      // through and is refused by check_oauth.
      std::optional<std::string> token_url;
      std::optional<std::string> auth;
      auto r = each_member(obj, [&](const std::string& k, const Json& v) -> Read<void> {
        if (k == "token_url") return assign(token_url, opt_string(v));
        if (k == "client_auth") return assign(auth, opt_string(v));
        if (k == "revoke_url") return assign(s.revoke_url, opt_string(v));
        if (k == "scope") return assign(s.scope, opt_string(v));
        return std::unexpected(shape);
      });
      if (!r || !token_url || !auth) return std::unexpected(shape);
      if (*auth == "basic") {
        s.client_auth = OauthClientAuth::Basic;
      } else if (*auth == "body") {
        s.client_auth = OauthClientAuth::Body;
      } else {
        return std::unexpected(shape);
      }
      s.token_url = std::move(*token_url);
      return s;
    }
    // The reserved kinds have no alternative in the variant. parse_checked turns them away earlier
    // with their own message, so this branch covers a kind that gets here in some other way.
    default:
      return std::unexpected(shape);
  }
}

bool distinct(const std::vector<std::string>& list) {
  // The views point into `list`, which stays unchanged for the life of the set, so no string is
  // copied.
  std::set<std::string_view> seen;
  for (const std::string& e : list) {
    if (!seen.insert(e).second) return false;
  }
  return true;
}

// Limits count bytes, and char_ok judges one byte at a time. A present list must hold something:
// [] is refused, while leaving the field out is fine.
template <class Pred>
bool names_ok(const std::vector<std::string>& list, std::size_t max_count, std::size_t max_bytes, Pred&& char_ok) {
  if (list.empty() || list.size() > max_count || !distinct(list)) return false;
  return std::ranges::all_of(list, [&](const std::string& n) {
    return !n.empty() && n.size() <= max_bytes && std::ranges::all_of(n, char_ok);
  });
}

std::optional<std::string> check_aws(const AwsStsSettings& s) {
  if (s.role_arn && !is_aws_role_arn(*s.role_arn)) {
    return "the role_arn setting is not arn:aws:iam::<12 digits>:role/<name>.";
  }
  if (s.policy) {
    // The size is tested before parsing, so the inner parser sees at most 2048 bytes. The policy
    // is JSON inside a JSON string: it is parsed only to prove that it is an object, and the
    // record keeps the text as it was given.
    if (s.policy->size() > 2048) return "the policy setting is longer than 2048 bytes.";
    auto doc = json::parse_strict(*s.policy);
    if (!doc || !doc->is_object()) return "the policy setting is not the JSON text of a policy object.";
  }
  if (s.region && !is_aws_region(*s.region)) return "the region setting is not an AWS region such as eu-central-1.";
  if (s.services && !names_ok(*s.services, 16, 32, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; })) {
    return "the services setting is not 1 to 16 distinct AWS service names.";
  }
  return std::nullopt;
}

std::optional<std::string> check_github(const GithubAppSettings& s) {
  if (s.repositories && !names_ok(*s.repositories, 500, 100, [](char c) {
        return is_lower(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' || c == '-';
      })) {
    return "the repositories setting is not 1 to 500 distinct repository names.";
  }
  if (s.permissions) {
    // names_ok takes plain strings, so the names are copied out of the pairs. Its test for
    // duplicates matters for records built in code, where a vector of pairs can repeat a name.
    std::vector<std::string> names;
    for (const auto& [name, perm] : *s.permissions) names.push_back(name);
    if (!names_ok(names, 64, 64, [](char c) { return is_lower(c) || c == '_'; })) {
      return "the permissions setting is not 1 to 64 distinct GitHub permission names.";
    }
  }
  if (s.api_url && !is_https_url(*s.api_url)) {
    return "the api_url setting is not an https:// URL without userinfo, query, or fragment.";
  }
  return std::nullopt;
}

std::optional<std::string> check_google(const GoogleSettings& s) {
  if (s.scopes && !(!s.scopes->empty() && s.scopes->size() <= 16 && distinct(*s.scopes) &&
                    std::ranges::all_of(*s.scopes, [](const std::string& u) { return is_https_url(u); }))) {
    return "the scopes setting is not 1 to 16 distinct https:// scope URLs.";
  }
  if (s.impersonate && !is_service_account_email(*s.impersonate)) {
    return "the impersonate setting is not a service-account email (<name>@<project>.iam.gserviceaccount.com).";
  }
  return std::nullopt;
}

std::optional<std::string> check_oauth(const OauthSettings& s) {
  if (!is_https_url(s.token_url)) {
    return "the token_url setting is not an https:// URL without userinfo, query, or fragment.";
  }
  if (s.revoke_url) {
    if (!is_https_url(*s.revoke_url)) {
      return "the revoke_url setting is not an https:// URL without userinfo, query, or fragment.";
    }
    if (url_authority(*s.revoke_url) != url_authority(s.token_url)) {
      return "the revoke_url setting is not on the host of the token_url.";
    }
  }
  if (s.scope && (s.scope->empty() || s.scope->size() > 1024)) return "the scope setting is not 1 to 1024 bytes.";
  return std::nullopt;
}

std::string_view permission_word(GithubPermission p) {
  switch (p) {
    case GithubPermission::Read:
      return "read";
    case GithubPermission::Write:
      return "write";
    case GithubPermission::Admin:
      return "admin";
  }
  // Reached only by a value outside the enumerators, which a cast could produce; it falls back to
  // the lowest permission.
  return "read";
}

template <class T>
void put(OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

// The index is not bounds-checked, so `kind` must be one of the declared enumerators; a number
// cast from elsewhere has to be validated first.
std::string_view word(ShortLivedKind kind) { return kKinds[static_cast<std::size_t>(kind)].word; }
std::string_view label(ShortLivedKind kind) { return kKinds[static_cast<std::size_t>(kind)].label; }

std::optional<ShortLivedKind> parse_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].word == text) return static_cast<ShortLivedKind>(i);
  }
  return std::nullopt;
}

bool is_reserved(ShortLivedKind kind) {
  return kind == ShortLivedKind::CloudflareToken || kind == ShortLivedKind::PlanetscalePassword ||
         kind == ShortLivedKind::NeonRole;
}

std::expected<ShortLivedSettings, std::string> parse_checked(ShortLivedKind kind, std::string_view text) {
  // The order decides which message wins: 16385 spaces for a reserved kind report the length, not
  // the reservation. Exactly 16384 bytes are still accepted.
  if (text.size() > kMaxSettingsBytes) return std::unexpected(std::string(kTooLong));
  if (is_reserved(kind)) return std::unexpected(std::string(kReserved));
  // Skips the four JSON whitespace characters, so " \n{}" is accepted. Empty or blank text gives
  // npos, which must be tested before text[first] is read.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::unexpected(std::string(kNotRecord));
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kNotRecord));
  auto settings = read_record(kind, *doc);
  if (!settings) return std::unexpected(std::string(kNotRecord));
  if (auto problem = check(*settings)) return std::unexpected(std::move(*problem));
  return std::move(*settings);
}

std::optional<std::string> check(const ShortLivedSettings& settings) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        // `if constexpr` drops the calls that do not fit T, so each instantiation compiles with
        // one check. A new alternative needs its own line here, or its lambda would end without
        // returning a value.
        if constexpr (std::is_same_v<T, AwsStsSettings>) return check_aws(s);
        if constexpr (std::is_same_v<T, GithubAppSettings>) return check_github(s);
        if constexpr (std::is_same_v<T, GoogleSettings>) return check_google(s);
        if constexpr (std::is_same_v<T, OauthSettings>) return check_oauth(s);
      },
      settings);
}

std::string to_json(const ShortLivedSettings& settings) {
  OrderedJson j = OrderedJson::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AwsStsSettings>) {
          put(j, "role_arn", s.role_arn);
          put(j, "policy", s.policy);
          put(j, "region", s.region);
          put(j, "services", s.services);
        } else if constexpr (std::is_same_v<T, GithubAppSettings>) {
          put(j, "repositories", s.repositories);
          // Written by hand because the pairs must become one object with the enum values as
          // words; `put` can only store a value as it is. The keys keep the order of the vector.
          if (s.permissions) {
            OrderedJson perms = OrderedJson::object();
            for (const auto& [name, perm] : *s.permissions) perms[name] = permission_word(perm);
            j["permissions"] = std::move(perms);
          }
          put(j, "api_url", s.api_url);
        } else if constexpr (std::is_same_v<T, GoogleSettings>) {
          put(j, "scopes", s.scopes);
          put(j, "impersonate", s.impersonate);
        } else {
          j["token_url"] = s.token_url;
          j["client_auth"] = s.client_auth == OauthClientAuth::Basic ? "basic" : "body";
          put(j, "revoke_url", s.revoke_url);
          put(j, "scope", s.scope);
        }
      },
      settings);
  return json::dump_line(j);
}

// The 2048-byte limit includes the scheme, which must be lower case. Since "?", "#" and "@" are
// refused anywhere, even in the path, the authority of an accepted URL runs to the first "/" or to
// the end, which url_authority relies on.
bool is_https_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || text.size() > kMaxUrlBytes) return false;
  const std::string_view rest = text.substr(scheme.size());
  if (rest.empty() || rest.front() == '/') return false;
  return std::ranges::all_of(rest, [](char c) { return printable(c) && c != '#' && c != '?' && c != '@'; });
}

std::string url_authority(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme)) return {};
  std::string_view rest = text.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  std::string out(rest);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wants two lower-case letters, one or more lower-case words, then digits, joined by dashes.
// "us-gov-west-1" splits into us, gov, west and 1 and passes; "us-east-1a" fails because its last
// part is not all digits.
bool is_aws_region(std::string_view text) {
  if (text.size() > 32) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    // Empty parts are kept, so a doubled, leading or trailing dash shows up as an empty part and
    // is refused below.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3) return false;
  if (parts.front().size() != 2 || !std::ranges::all_of(parts.front(), is_lower)) return false;
  if (parts.back().empty() || !std::ranges::all_of(parts.back(), is_digit)) return false;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || !std::ranges::all_of(parts[i], is_lower)) return false;
  }
  return true;
}

bool is_aws_role_arn(std::string_view text) {
  constexpr std::string_view head = "arn:aws:iam::";
  constexpr std::string_view role = ":role/";
  if (text.size() > kMaxUrlBytes || !text.starts_with(head)) return false;
  std::string_view rest = text.substr(head.size());
  // The length test comes first so that a short text cannot pass with fewer digits. With 11 digits
  // the twelfth character is ":" and fails; with 13 the remainder starts with a digit instead of
  // ":role/".
  if (rest.size() < 12 || !std::ranges::all_of(rest.substr(0, 12), is_digit)) return false;
  rest.remove_prefix(12);
  if (!rest.starts_with(role)) return false;
  rest.remove_prefix(role.size());
  // A slash is printable, so a role with a path such as "path/deploy" counts as a name.
  return !rest.empty() && std::ranges::all_of(rest, printable);
}

bool is_service_account_email(std::string_view text) {
  if (text.size() > 254) return false;
  // Steps by code point, not by byte, so that white space encoded in several bytes is found as
  // well. The loop ends only if decode_utf8 reports a length of at least 1, for malformed input
  // too.
  for (std::size_t pos = 0; pos < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, pos);
    if (tovrel::text::is_white_space(d.code_point)) return false;
    pos += d.length;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (!text.ends_with(kServiceAccountSuffix)) return false;
  if (at + 1 + kServiceAccountSuffix.size() > text.size()) return false;
  const std::string_view project = text.substr(at + 1, text.size() - at - 1 - kServiceAccountSuffix.size());
  // `at` is the first "@", so a second one could only be in the project part, and this refuses it.
  return !project.empty() && project.find('@') == std::string_view::npos;
}

}  // namespace tovrel::vault::short_lived
