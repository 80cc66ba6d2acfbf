#include "common/domain_names.hpp"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>

namespace tovrel::text {
namespace {

bool ldh_or_dot(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

const psl_ctx_t* suffix_list() {
  // Loaded once: the system's list when present, else the library's built-in copy.
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

}  // namespace

namespace {

// Plain ASCII letter-digit-hyphen labels, none "xn--", none with a hyphen at an end or at
// the third and fourth place, of 1 to 63 bytes, 253 in all: UTS #46 only lower-cases them,
// so they skip the library (most item websites are such names).
std::optional<std::string> plain_ascii_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::string name(host);
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      char& c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!ldh_or_dot(c)) return std::nullopt;
      continue;
    }
    const std::string_view label = std::string_view(name).substr(label_start, i - label_start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return std::nullopt;
    label_start = i + 1;
  }
  return name;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  if (auto plain = plain_ascii_name(host)) return plain;
  // libidn2 2.3 drops characters that its STD3 flag disallows ("a_b" becomes "ab"), which
  // would make one name stand for another; without the flag they stay in the result and
  // the ASCII check below refuses them, which is what the STD3 rules ask.
  const std::string text(host);
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || ascii == nullptr) {
    idn2_free(ascii);
    return std::nullopt;
  }
  std::string name(ascii);
  idn2_free(ascii);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!std::all_of(name.begin(), name.end(), ldh_or_dot)) return std::nullopt;
  return name;
}

bool is_public_suffix(std::string_view domain) {
  const psl_ctx_t* ctx = suffix_list();
  if (ctx == nullptr || domain.find('\0') != std::string_view::npos) return false;
  const std::string text(domain);
  return psl_is_public_suffix2(ctx, text.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

PublicSuffix public_suffix_of(std::string_view domain) {
  const psl_ctx_t* ctx = suffix_list();
  if (ctx == nullptr || domain.empty() || domain.find('\0') != std::string_view::npos) return {};
  const std::string text(domain);
  const char* suffix = psl_unregistrable_domain(ctx, text.c_str());
  if (suffix == nullptr) return {};
  PublicSuffix out{std::string(suffix), false};
  out.listed = psl_is_public_suffix2(ctx, out.suffix.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
  out.private_section =
      out.listed && psl_is_public_suffix2(ctx, out.suffix.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) == 0;
  return out;
}

}  // namespace tovrel::text
