/*
 * Cleans and compares the text of credential requests and finds the domain that a free-form hint
 * points to. normalized() passes name, purpose and hint through checked_line, while same_as()
 * compares names through request_name_key, so spellings that differ in case or spacing count as
 * one request. registrable_domain() cuts text into tokens and returns the first result that
 * domain_of_token yields. Nothing here keeps state; bad input comes back as InvalidInput or an
 * empty optional.
 */
#include <algorithm>
#include <array>

#include "common/domain_names.hpp"
#include "common/text.hpp"
#include "vault/agent_items/agent_items.hpp"

namespace tovrel::vault::agent_items {
namespace {

// Top-level domains that a host without a scheme must end in, so that file names such
// as "config.yaml" are not read as hosts.
constexpr std::array<std::string_view, 32> kBareHostTlds = {
    "com", "net", "org", "io",  "dev", "app", "ai",   "co",   "cloud", "sh",    "so",    "xyz",  "me",   "tech", "us",   "uk",
    "de",  "eu",  "fr",  "pl",  "nl",  "jp",  "ca",   "au",   "in",    "gg",    "run",   "page", "site", "tools", "email", "build"};

// These are ASCII characters, so testing a single byte against them cannot match the inside of a
// multi-byte UTF-8 character.
constexpr std::string_view kTokenBreaks = "<>()[]{}\"',;|";

bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> domain_of_token(std::string_view token) {
  bool scheme = false;
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    if (token.starts_with(prefix)) {
      token.remove_prefix(prefix.size());
      scheme = true;
      break;
    }
  }
  // The path goes first so that an '@' or ':' inside it is not taken for user info or a port. User
  // info goes before the port, because in user:pw@host:443 the first colon belongs to the user
  // info.
  token = token.substr(0, token.find_first_of("/?#"));
  if (const std::size_t at = token.rfind('@'); at != std::string_view::npos) token.remove_prefix(at + 1);
  token = token.substr(0, token.find(':'));
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  std::string host(token);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // The labels are views into host, so host must not change from here on.
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2 || !std::all_of(labels.begin(), labels.end(), label_ok)) return std::nullopt;
  const std::string_view tld = labels.back();
  if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  if (!scheme && std::find(kBareHostTlds.begin(), kBareHostTlds.end(), tld) == kBareHostTlds.end())
    return std::nullopt;
  // The loop below first tests what follows the first label, so it would not notice that the whole
  // host is itself a suffix, as with co.uk.
  if (tovrel::text::is_public_suffix(host)) return std::nullopt;
  // The longest known suffix decides; the domain is that suffix and one label before it.
  std::size_t offset = 0;
  // For api.stripe.com, offset 4 gives stripe.com, which is no suffix; offset 11 gives com, so the
  // result starts at 11 - 6 - 1 = 4, which is stripe.com.
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    offset += labels[i].size() + 1;
    const std::string suffix = host.substr(offset);
    if (tovrel::text::is_public_suffix(suffix)) {
      return host.substr(offset - labels[i].size() - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view state_text(CredentialRequestState state) {
  switch (state) {
    case CredentialRequestState::Open: return "open";
    case CredentialRequestState::Saved: return "saved";
    case CredentialRequestState::Dismissed: return "dismissed";
  }
  return "open";
}

// Controls become spaces before trimming, so a leading newline disappears while an inner tab stays
// as a space. The limit counts bytes of the trimmed text.
Result<std::string> checked_line(std::string_view text, std::size_t limit, bool allow_empty) {
  const std::string replaced = tovrel::text::replace_controls(text, ' ');
  const std::string_view trimmed = tovrel::text::trim_white_space(replaced);
  if (trimmed.size() > limit || (trimmed.empty() && !allow_empty)) return fail(VaultErrorKind::InvalidInput);
  return std::string(trimmed);
}

// Returns a cleaned copy and leaves this object unchanged; the first field that fails decides the
// error. Only where_to_get may be empty.
Result<NewCredentialRequest> NewCredentialRequest::normalized() const {
  auto n = checked_line(name, kMaxRequestName, false);
  if (!n) return std::unexpected(n.error());
  auto p = checked_line(purpose, kMaxRequestPurpose, false);
  if (!p) return std::unexpected(p.error());
  auto w = checked_line(where_to_get, kMaxWhereToGet, true);
  if (!w) return std::unexpected(w.error());
  NewCredentialRequest out = *this;
  out.name = std::move(*n);
  out.purpose = std::move(*p);
  out.where_to_get = std::move(*w);
  return out;
}

// Joins the lowercased words with single spaces: "Stripe  API\tKey" becomes "stripe api key".
// Bytes that do not decode stay part of their word.
std::string request_name_key(std::string_view name) {
  std::string key;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!key.empty()) key.push_back(' ');
    key += tovrel::text::to_lower(word);
    word.clear();
  };
  for (std::size_t i = 0; i < name.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(name, i);
    if (d.valid && tovrel::text::is_white_space(d.code_point)) {
      flush();
    } else {
      word.append(name.substr(i, d.length));
    }
    i += d.length;
  }
  flush();
  return key;
}

bool CredentialRequest::same_as(const NewCredentialRequest& asked) const {
  return agent_id == asked.agent_id && project_key == asked.project_key &&
         request_name_key(name) == request_name_key(asked.name);
}

std::optional<std::string> registrable_domain(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size()) {
      const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, end);
      if ((d.valid && tovrel::text::is_white_space(d.code_point)) || kTokenBreaks.find(text[end]) != std::string_view::npos)
        break;
      end += d.length;
    }
    if (end > i)
      if (auto domain = domain_of_token(text.substr(i, end - i))) return domain;
    // Steps over the separator that ended the token; without this the loop would stay on it
    // forever.
    if (end < text.size()) end += tovrel::text::decode_utf8(text, end).length;
    i = end;
  }
  return std::nullopt;
}

}  // namespace tovrel::vault::agent_items
