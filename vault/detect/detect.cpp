#include "vault/detect/detect.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/detect/detect_steps.hpp"
#include "vault/detect/detect_text.hpp"
#include "vault/detect/dotenv.hpp"
#include "vault/agent_records/lease_service_account_key.hpp"
#include "vault/agent_records/short_lived.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::vault::detect {

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKeyEnd = "PRIVATE KEY-----";
constexpr std::string_view kOtpScheme = "otpauth://";
constexpr std::string_view kOtpLabel = "One-time password";
constexpr std::string_view kExport = "export ";
constexpr std::size_t kMaxCustomFieldBytes = 64;

using providers::Catalog;
using providers::Provider;
using providers::Suggester;
using Key = std::optional<std::string_view>;
using LineNumber = std::optional<std::size_t>;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool looks_like_private_key(std::string_view value) {
  return value.size() > 10 && value.starts_with(kPemBegin) && value.find(kPrivateKeyEnd) != std::string_view::npos;
}

// Runs of upper-case letters and digits joined by single "_", starting with a letter, at
// least 4 bytes: MY_TOKEN, not A_B or my_token.
bool env_style_name(std::string_view key) {
  if (key.size() < 4 || key.front() < 'A' || key.front() > 'Z' || key.back() == '_') return false;
  char previous = 0;
  for (char c : key) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word && (c != '_' || previous == '_')) return false;
    previous = c;
  }
  return true;
}

bool is_provider_variable(const Catalog& catalog, std::string_view key) {
  return std::any_of(catalog.providers.begin(), catalog.providers.end(),
                     [&](const Provider& p) { return p.variable == key; });
}

// ---- one-time password URI ----

Detected one_time_password_record(std::string_view uri, LineNumber line) {
  const std::string_view rest = uri.substr(kOtpScheme.size());
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  const std::size_t slash = path.find('/');
  const SecretText label = decode(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
  std::string issuer, account;
  if (const std::size_t colon = label.view().find(':'); colon != std::string_view::npos) {
    issuer = tovrel::text::trim_white_space(label.view().substr(0, colon));
    account = tovrel::text::trim_white_space(label.view().substr(colon + 1));
  } else {
    account = tovrel::text::trim_white_space(label.view());
  }
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (piece.substr(0, eq) != "issuer" || eq == std::string_view::npos) continue;
    std::string plus_as_space(piece.substr(eq + 1));
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    const SecretText named = decode(plus_as_space);
    if (const std::string_view trimmed = tovrel::text::trim_white_space(named.view()); !trimmed.empty()) {
      issuer = trimmed;
    }
  }

  Detected out;
  out.line = line;
  if (!issuer.empty() && !account.empty()) {
    out.title = issuer + " (" + account + ")";
  } else if (!issuer.empty() || !account.empty()) {
    out.title = issuer.empty() ? account : issuer;
  } else {
    out.title = std::string(kOtpLabel);
  }
  out.title = clip_title(std::move(out.title));
  out.fields.push_back(secret_field(access::custom_field_name(kOtpLabel), uri));
  return out;
}

std::optional<Detected> one_time_password(std::string_view value, LineNumber line) {
  const std::string_view uri = tovrel::text::trim_white_space(value);
  // Only the URI is kept; the parsed secret goes (and is wiped) at once.
  if (!otp::Totp::parse(uri)) return std::nullopt;
  return one_time_password_record(uri, line);
}

// ---- PEM private key ----

Detected private_key(Suggester& suggester, std::string_view value, Key key, LineNumber line) {
  const std::optional<std::string> candidate = upper_key(key);
  const providers::FactRef facts[] = {{"private_key", value, true}};
  const providers::Suggestion& suggestion = ask(suggester, facts, candidate);
  Detected out;
  out.line = line;
  out.title = clip_title(key ? title_case(*key) : std::string("SSH key"));
  out.kind = CredentialKind::SshKey;
  out.fields.push_back(secret_field("private_key", value));
  out.variable = accepted_variable(candidate);
  declare(out, suggestion);
  return out;
}

// ---- any other value ----

// A run of ASCII letters and digits in the value says production.
bool says_production(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && !ascii_alnum(value[i])) ++i;
    std::size_t end = i;
    while (end < value.size() && ascii_alnum(value[end])) ++end;
    const std::string_view run = value.substr(i, end - i);
    // Only runs of 4 or 10 bytes can be one of the words: most are passed over at once.
    const bool candidate = run.size() == 4 || run.size() == 10;
    if (candidate && (equals_ignoring_case(run, "production") || equals_ignoring_case(run, "prod") ||
                      equals_ignoring_case(run, "live"))) {
      return true;
    }
    i = end;
  }
  return false;
}

std::string titled_by_prefix(const Provider& p, const std::optional<providers::PrefixMatch>& prefix) {
  if (prefix && prefix->provider == &p) {
    if (prefix->prefix.find("_live_") != std::string_view::npos) return p.label + " live";
    if (prefix->prefix.find("_test_") != std::string_view::npos) return p.label + " test";
  }
  return p.title;
}

// Fills `out`, a record as it is made: `buffer`, when given, holds exactly `value` and is
// given up to the record's field.
void plain_value(Suggester& suggester, std::string_view value, Key key, LineNumber line, SecretText* buffer,
                 Detected& out) {
  const Catalog& catalog = suggester.catalog();
  // The record's one field, named where it is kept; its value comes last.
  Field& field = out.fields.emplace_back();
  field.secret = true;
  std::string& field_name = field.name;
  if (key) {
    dotenv::custom_field_into(*key, field_name);
  } else {
    field_name = "secret";
  }
  field_name.resize(tovrel::text::boundary_at_most(field_name, kMaxCustomFieldBytes));
  // The key in upper case is the variable candidate; it is made where the record keeps it.
  std::optional<std::string>& upper = out.variable;
  upper_key_into(key, upper);
  const providers::FactRef facts[] = {{field_name, value, true}};
  const providers::Suggestion& suggestion = ask(suggester, facts, upper);
  const std::optional<providers::PrefixMatch> prefix = catalog.prefix_match(value);

  const Provider* provider = nullptr;
  bool value_evidence = false;
  if (const Provider* suggested = suggestion.provider ? catalog.provider(*suggestion.provider) : nullptr) {
    if (suggestion.evidence == providers::Evidence::Value) {
      provider = suggested;
      value_evidence = true;
    } else if (prefix) {
      provider = prefix->provider;
      value_evidence = true;
    } else {
      provider = suggested;
    }
  } else if (prefix) {
    provider = prefix->provider;
    value_evidence = true;
  }

  out.line = line;
  // The key's name, or the provider's variable where there is no key.
  const std::string* provider_variable = nullptr;
  if (provider != nullptr) {
    if (!value_evidence && upper && *upper != provider->variable) {
      title_case_into(*key, out.title);
    } else {
      out.title = value_evidence ? titled_by_prefix(*provider, prefix) : provider->title;
      if (!upper) provider_variable = &provider->variable;
    }
    field_name = "token";
    out.kind = CredentialKind::ApiKey;
    out.provider = provider->id;
    out.hosts = provider->known_hosts;
  } else if (key) {
    title_case_into(*key, out.title);
  } else {
    out.title = "Credential";
  }
  if (provider_variable != nullptr) out.variable = *provider_variable;
  drop_unaccepted_variable(out.variable);
  clip_title_in_place(out.title);
  const bool production = says_production(value);
  field.value = buffer != nullptr ? SecretValue(std::move(*buffer)) : SecretValue(value);
  declare(out, suggestion);
  if (production) {
    out.environment = agents::Environment::Production;
    out.sources.environment = suggestion.strong_environment == agents::Environment::Production
                                  ? policy::DeclarationSource::Signal
                                  : policy::DeclarationSource::Default;
  }
}

// A Google service-account key file attributed to Google Cloud becomes a key file that
// mints short-lived tokens.
void service_account_source(Detected& record) {
  const bool key_file = record.provider == "gcp" && record.fields.size() == 1 && record.fields.front().secret &&
                        lease::google::ServiceAccountKey::read(record.fields.front().value.view()).has_value();
  if (!key_file) return;
  record.fields.front().name = "key_json";
  record.variable_field = "key_json";
  record.kind = CredentialKind::Custom;
  record.short_lived = short_lived::ShortLivedKind::GoogleServiceAccount;
}

// The record of one value into `out`, a record as it is made; false when the value yields
// none. `buffer`, when given, holds exactly `value`; the record may take it instead of a copy.
bool one_value(Suggester& suggester, std::string_view value, Key key, LineNumber line, SecretText* buffer,
               Detected& out) {
  if (value.size() >= kOtpScheme.size() && equals_ignoring_case(value.substr(0, kOtpScheme.size()), kOtpScheme)) {
    auto record = one_time_password(value, line);
    if (record) out = std::move(*record);
    return record.has_value();
  }
  if (auto database = database_url(suggester, value, key, line)) {
    out = std::move(*database);
  } else if (looks_like_private_key(value)) {
    out = private_key(suggester, value, key, line);
  } else {
    plain_value(suggester, value, key, line, buffer, out);
  }
  return true;
}

// The record of one value, made in place at the end of `records`; none when it yields none.
void add_one_value(Suggester& suggester, std::string_view value, Key key, LineNumber line, SecretText* buffer,
                   std::vector<Detected>& records) {
  Detected& record = records.emplace_back();
  if (!one_value(suggester, value, key, line, buffer, record)) {
    records.pop_back();
    return;
  }
  service_account_source(record);
}

// ---- AWS key pairs ----

std::optional<Detected> aws_pair(Suggester& suggester, std::string_view key_id, std::string_view secret,
                                 LineNumber line) {
  if (!short_lived::is_aws_access_key_id(key_id) || !short_lived::is_aws_secret_access_key(secret)) {
    return std::nullopt;
  }
  Detected out;
  plain_value(suggester, key_id, "AWS_ACCESS_KEY_ID", line, nullptr, out);
  out.kind = CredentialKind::Custom;
  out.variable = "AWS_SECRET_ACCESS_KEY";
  out.variable_field = "secret_access_key";
  out.fields.clear();
  out.fields.push_back(plain_field("access_key_id", key_id));
  out.fields.push_back(secret_field("secret_access_key", secret));
  out.short_lived = short_lived::ShortLivedKind::AwsSts;
  return out;
}

// An access key id and a secret as the only two pieces of the text, in either order.
std::optional<Detected> two_aws_values(Suggester& suggester, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, i);
    const bool separator =
        d.code_point == ',' || d.code_point == ':' || (d.valid && tovrel::text::is_white_space(d.code_point));
    if (separator) {
      i += d.length;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const tovrel::text::Decoded e = tovrel::text::decode_utf8(text, end);
      if (e.code_point == ',' || e.code_point == ':' || (e.valid && tovrel::text::is_white_space(e.code_point))) break;
      end += e.length;
    }
    pieces.push_back(text.substr(i, end - i));
    if (pieces.size() > 2) return std::nullopt;
    i = end;
  }
  if (pieces.size() != 2) return std::nullopt;
  if (short_lived::is_aws_access_key_id(pieces[0]) && short_lived::is_aws_secret_access_key(pieces[1])) {
    return aws_pair(suggester, pieces[0], pieces[1], std::nullopt);
  }
  if (short_lived::is_aws_access_key_id(pieces[1]) && short_lived::is_aws_secret_access_key(pieces[0])) {
    return aws_pair(suggester, pieces[1], pieces[0], std::nullopt);
  }
  return std::nullopt;
}

struct PairLines {
  std::size_t key_id;
  std::size_t secret;
};

// The one access key id line and the one secret line of the file, when each is unique.
std::optional<PairLines> aws_pair_lines(const std::vector<dotenv::Line>& lines) {
  std::vector<std::size_t> ids, secrets;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const dotenv::Line& l = lines[i];
    // As views, so that most keys are passed over by their length.
    const std::string_view key = l.key;
    if (key == "AWS_ACCESS_KEY_ID" && short_lived::is_aws_access_key_id(l.value.view())) ids.push_back(i);
    if ((key == "AWS_SECRET_ACCESS_KEY" || key == "AWS_SECRET_KEY") &&
        short_lived::is_aws_secret_access_key(l.value.view())) {
      secrets.push_back(i);
    }
  }
  if (ids.size() != 1 || secrets.size() != 1) return std::nullopt;
  return PairLines{ids.front(), secrets.front()};
}

// ---- the whole text ----

std::string_view first_statement(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = tovrel::text::trim_white_space(text.substr(0, nl));
    if (!line.empty() && !line.starts_with('#')) {
      const std::string_view raw = text.substr(0, nl);
      return raw.substr(static_cast<std::size_t>(line.data() - raw.data()));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

bool counts_as_dotenv(const Catalog& catalog, std::string_view text, const dotenv::Parsed& parsed) {
  if (parsed.lines.empty()) return false;
  for (const dotenv::Line& l : parsed.lines) {
    if (l.value.view().starts_with('=')) return false;
  }
  for (const dotenv::Skipped& s : parsed.skipped) {
    if (s.not_key_value) return false;
  }
  if (parsed.lines.size() == 1 && parsed.skipped.empty()) {
    const std::string_view key = parsed.lines.front().key;
    return first_statement(text).starts_with(kExport) || is_provider_variable(catalog, key) || env_style_name(key);
  }
  return true;
}

// Each line's value is read once, so a record may take the line's buffer.
std::vector<Detected> dotenv_records(Suggester& suggester, dotenv::Parsed& parsed) {
  std::vector<Detected> out;
  out.reserve(parsed.lines.size());
  const std::optional<PairLines> pair = aws_pair_lines(parsed.lines);
  for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
    dotenv::Line& l = parsed.lines[i];
    if (pair && (i == pair->key_id || i == pair->secret)) {
      if (i == std::min(pair->key_id, pair->secret)) {
        const dotenv::Line& id = parsed.lines[pair->key_id];
        const dotenv::Line& secret = parsed.lines[pair->secret];
        if (auto record = aws_pair(suggester, id.value.view(), secret.value.view(), l.line)) {
          out.push_back(std::move(*record));
        }
      }
      continue;
    }
    add_one_value(suggester, l.value.view(), l.key, l.line, &l.value, out);
  }
  return out;
}

const Catalog& empty_catalog() {
  static const Catalog empty;
  return empty;
}

}  // namespace

std::vector<Detected> detect_with(const Catalog& catalog, std::string_view text) {
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxDetectBytes) return {};
  Suggester suggester(catalog);
  if (!looks_like_private_key(trimmed)) {
    dotenv::Parsed parsed = dotenv::parse(trimmed);
    if (counts_as_dotenv(catalog, trimmed, parsed)) return dotenv_records(suggester, parsed);
  }
  std::vector<Detected> out;
  if (auto pair = two_aws_values(suggester, trimmed)) {
    out.push_back(std::move(*pair));
  } else {
    add_one_value(suggester, trimmed, std::nullopt, std::nullopt, nullptr, out);
  }
  return out;
}

std::vector<Detected> detect(std::string_view text) {
  const auto& builtin = providers::builtin();
  return detect_with(builtin ? *builtin : empty_catalog(), text);
}

}  // namespace tovrel::vault::detect
