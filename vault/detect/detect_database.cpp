#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

#include "vault/detect/detect_steps.hpp"
#include "vault/detect/detect_text.hpp"
#include "vault/providers/urls.hpp"

namespace tovrel::vault::detect {
namespace {

struct DbScheme {
  std::array<std::string_view, 2> schemes;
  std::string_view name;
  std::string_view variable;
  std::string_view label;
  bool password_only;  // a user part of one token is the password
};

constexpr std::array<DbScheme, 5> kDbSchemes{{
    {{"postgres", "postgresql"}, "PostgreSQL", "DATABASE_URL", "database", false},
    {{"mysql", ""}, "MySQL", "DATABASE_URL", "database", false},
    {{"mongodb", "mongodb+srv"}, "MongoDB", "MONGODB_URI", "database", false},
    {{"redis", "rediss"}, "Redis", "REDIS_URL", "database", true},
    {{"amqp", "amqps"}, "RabbitMQ", "AMQP_URL", "broker", true},
}};

// The first bytes of the schemes, in either case, as equals_ignoring_case compares them.
constexpr std::array<bool, 256> kSchemeLeads = [] {
  std::array<bool, 256> leads{};
  for (const DbScheme& row : kDbSchemes) {
    for (std::string_view scheme : row.schemes) {
      if (scheme.empty()) continue;
      const auto c = static_cast<unsigned char>(scheme.front());
      leads[c] = true;
      if (c >= 'a' && c <= 'z') leads[c - 'a' + 'A'] = true;
      if (c >= 'A' && c <= 'Z') leads[c - 'A' + 'a'] = true;
    }
  }
  return leads;
}();

// Database names that say nothing about what the database holds.
constexpr std::array<std::string_view, 5> kGenericNames{"admin", "mysql", "default", "postgres", "defaultdb"};

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

const DbScheme* db_scheme(std::string_view value) {
  // A value whose first letter starts no scheme is passed over without a search.
  if (value.empty() || !kSchemeLeads[static_cast<unsigned char>(value.front())]) return nullptr;
  const std::size_t sep = value.find("://");
  if (sep == std::string_view::npos) return nullptr;
  const std::string_view scheme = value.substr(0, sep);
  for (const DbScheme& row : kDbSchemes) {
    for (std::string_view s : row.schemes) {
      if (!s.empty() && equals_ignoring_case(scheme, s)) return &row;
    }
  }
  return nullptr;
}

bool plausible_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = ascii_upper(c) || ascii_lower_letter(c) || ascii_digit(c) || c == '%' || c == ',' || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A lone user-part token of a URL that is not password-only reads as a password when it
// looks generated rather than chosen as a name.
bool looks_like_password(std::string_view token) {
  if (token.size() > 23 || token.find('%') != std::string_view::npos) return true;
  if (token.size() <= 11) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : token) {
    upper = upper || ascii_upper(c);
    lower = lower || ascii_lower_letter(c);
    digit = digit || ascii_digit(c);
  }
  return upper && lower && digit;
}

// Says what the database holds: has a letter or digit, is not all ASCII digits and is
// not one of the names every server has.
bool telling_name(std::string_view name) {
  bool alnum = false, all_digits = !name.empty();
  for (std::size_t pos = 0; pos < name.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(name, pos);
    alnum = alnum || (d.valid && u_isalnum(static_cast<UChar32>(d.code_point)));
    all_digits = all_digits && ascii_digit(name[pos]);
    pos += d.length;
  }
  if (!alnum || all_digits) return false;
  return std::none_of(kGenericNames.begin(), kGenericNames.end(),
                      [&](std::string_view generic) { return equals_ignoring_case(name, generic); });
}

std::string generic_title(const providers::Catalog& catalog, const providers::Suggestion& suggestion,
                          const DbScheme& row) {
  const providers::Provider* p = suggestion.provider ? catalog.provider(*suggestion.provider) : nullptr;
  if (p != nullptr && !p->generic) return p->label + " " + std::string(row.label);
  return std::string(row.name) + " " + std::string(row.label);
}

struct UserPart {
  std::optional<std::string> user;
  std::optional<SecretText> password;
};

UserPart read_user_part(std::optional<std::string_view> user_info, const DbScheme& row) {
  UserPart out;
  if (!user_info) return out;
  std::string_view user_text, password_text;
  bool has_password = false;
  const std::size_t colon = user_info->find(':');
  if (colon != std::string_view::npos && colon + 1 < user_info->size()) {
    user_text = user_info->substr(0, colon);
    password_text = user_info->substr(colon + 1);
    has_password = true;
  } else {
    std::string_view token = *user_info;
    if (token.ends_with(':')) token.remove_suffix(1);
    if (row.password_only || looks_like_password(token)) {
      password_text = token;
      has_password = true;
    } else {
      user_text = token;
    }
  }
  const SecretText user = decode(user_text);
  if (!user.empty() && user.view().find_first_of(":@") == std::string_view::npos) out.user = std::string(user.view());
  if (has_password) {
    SecretText password = decode(password_text);
    if (!password.empty()) out.password = std::move(password);
  }
  return out;
}

Detected url_only(providers::Suggester& suggester, std::string_view value, const DbScheme& row,
                  const std::optional<std::string>& variable) {
  const providers::Catalog& catalog = suggester.catalog();
  const providers::FactRef facts[] = {{"url", value, true}};
  const providers::Suggestion& suggestion = ask(suggester, facts, variable);
  Detected out;
  out.title = clip_title(generic_title(catalog, suggestion, row));
  out.fields.push_back(secret_field("url", value));
  if (suggestion.provider && catalog.provider(*suggestion.provider)) out.provider = suggestion.provider;
  declare(out, suggestion);
  return out;
}

}  // namespace

std::optional<Detected> database_url(providers::Suggester& suggester, std::string_view value,
                                     std::optional<std::string_view> key, std::optional<std::size_t> line) {
  const providers::Catalog& catalog = suggester.catalog();
  const DbScheme* row = db_scheme(value);
  if (row == nullptr) return std::nullopt;
  const std::optional<std::string> candidate = upper_key(key);
  const auto parts = providers::split_url(value);

  Detected out;
  if (!parts || !plausible_host(parts->host_part)) {
    out = url_only(suggester, value, *row, candidate);
  } else {
    const UserPart user = read_user_part(parts->user_info, *row);
    std::string database;
    if (parts->rest.starts_with('/')) {
      const std::string_view path = parts->rest.substr(1);
      database = std::string(decode(path.substr(0, path.find_first_of("?#"))).view());
    }
    out.fields.push_back(plain_field("host", parts->host_part));
    if (!database.empty()) out.fields.push_back(plain_field("database", database));
    if (user.user) out.fields.push_back(plain_field("username", *user.user));
    if (user.password) out.fields.push_back(secret_field("password", user.password->view()));
    out.fields.push_back(secret_field("url", value));
    out.kind = user.password && user.user && !database.empty() ? CredentialKind::Database : CredentialKind::Custom;

    std::vector<providers::FactRef> facts;
    facts.reserve(out.fields.size());
    for (const Field& f : out.fields) facts.push_back({f.name, f.value.view(), f.secret});
    const providers::Suggestion& suggestion = ask(suggester, facts, candidate);
    if (suggestion.provider && catalog.provider(*suggestion.provider)) out.provider = suggestion.provider;
    out.title = clip_title(telling_name(database) ? title_case(database) + " " + std::string(row->label)
                                                  : generic_title(catalog, suggestion, *row));
    declare(out, suggestion);
  }
  out.line = line;
  out.variable = accepted_variable(candidate ? candidate : std::optional<std::string>(std::string(row->variable)));
  out.variable_field = "url";
  return out;
}

}  // namespace tovrel::vault::detect
