#include "vault/providers/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/providers/catalog_file.hpp"
#include "vault/providers/checks.hpp"

namespace tovrel::vault::providers {
namespace {

constexpr std::uint64_t kSchemaVersion = 1;
constexpr std::size_t kMaxTitle = 128;

using Problem = std::expected<void, std::string>;

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = text::decode_utf8(text, pos);
    if (text::is_white_space(d.code_point)) return true;
    pos += d.length == 0 ? 1 : d.length;
  }
  return false;
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto d = text::decode_utf8(text, pos);
    pos += d.length == 0 ? 1 : d.length;
  }
  return count;
}

Problem check_list(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  if (!list) return {};
  if (list->empty()) return problem(fmt::format("`{}` is an empty list", name));
  for (const std::string& entry : *list) {
    if (text::is_blank(entry)) return problem(fmt::format("`{}` has an empty text", name));
  }
  return {};
}

Problem check_optional_texts(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  if (!list) return {};
  return check_texts(*list, name);
}

class Loader {
 public:
  Problem add(std::string_view file_name, std::string_view text);
  Catalog finish() &&;

 private:
  Problem check_header(const ProviderFile& f, std::string_view file_name) const;
  Problem check_provider(const ProviderFile& f) const;
  std::expected<std::vector<Signal>, std::string> signals_of(const ProviderFile& f) const;

  Catalog catalog_;
  bool has_general_ = false;
};

Problem Loader::check_header(const ProviderFile& f, std::string_view file_name) const {
  if (f.schema_version != kSchemaVersion) {
    return problem(fmt::format("`schema_version` is {}; this version of Tovrel reads version {} only",
                               f.schema_version, kSchemaVersion));
  }
  if (f.provider_version == 0) return problem("`provider_version` starts at 1");
  if (auto ok = check_id(f.id, "id"); !ok) return ok;
  if (file_name != f.id + ".json") return problem(fmt::format("the file name must be `{}.json`", f.id));
  const bool loaded = f.kind == FileKind::General
                          ? has_general_
                          : std::any_of(catalog_.providers.begin(), catalog_.providers.end(),
                                        [&](const Provider& p) { return p.id == f.id; });
  if (loaded) return problem(fmt::format("`{}` is already loaded", f.id));
  if (text::is_blank(f.label) || text::is_blank(f.description)) return problem("`label` and `description` must have text");
  for (const std::string& host : f.known_hosts) {
    if (auto ok = check_host(host); !ok) return problem(fmt::format("`known_hosts`: {}", ok.error()));
  }
  return {};
}

Problem Loader::check_provider(const ProviderFile& f) const {
  if (!f.generic && f.known_hosts.empty()) return problem("a provider needs `known_hosts`, or `generic: true`");
  if (!f.variable) return problem("a provider needs a `variable`");
  if (!agents::checked_env_name(*f.variable)) {
    return problem(fmt::format(
        "`variable` `{}` must be an environment variable name (uppercase letters, digits, `_`) and not a reserved name",
        *f.variable));
  }
  if (f.title && (text::is_blank(*f.title) || text::trim_white_space(*f.title).size() != f.title->size() ||
                  f.title->size() > kMaxTitle)) {
    return problem(fmt::format("`title` must have text, no spaces at the ends, and at most {} bytes", kMaxTitle));
  }
  for (std::size_t i = 0; i < f.prefixes.size(); ++i) {
    const std::string& prefix = f.prefixes[i];
    if (characters(prefix) < 2 || has_white_space(prefix)) {
      return problem(fmt::format("`prefixes` has `{}`: a prefix has two or more characters and no space", prefix));
    }
    if (std::find(f.prefixes.begin(), f.prefixes.begin() + static_cast<std::ptrdiff_t>(i), prefix) !=
        f.prefixes.begin() + static_cast<std::ptrdiff_t>(i)) {
      return problem(fmt::format("`prefixes` has `{}` twice", prefix));
    }
    for (const Provider& other : catalog_.providers) {
      if (std::find(other.prefixes.begin(), other.prefixes.end(), prefix) != other.prefixes.end()) {
        return problem(fmt::format("`prefixes` has `{}`, which is a prefix of `{}` already", prefix, other.id));
      }
    }
  }
  return {};
}

std::expected<std::vector<Signal>, std::string> Loader::signals_of(const ProviderFile& f) const {
  if (f.signals.empty()) return problem("`signals` is an empty list");
  std::vector<Signal> out;
  out.reserve(f.signals.size());
  for (const SignalFile& s : f.signals) {
    if (auto ok = check_id(s.id, "signal id"); !ok) return std::unexpected(ok.error());
    if (std::any_of(out.begin(), out.end(), [&](const Signal& earlier) { return earlier.id == s.id; })) {
      return problem(fmt::format("signal `{}` is not unique", s.id));
    }
    const auto wrapped = [&](std::string_view message) {
      return problem(fmt::format("signal `{}`: {}", s.id, message));
    };
    auto evidence = s.when.validate();
    if (!evidence) return wrapped(evidence.error());
    auto suggest = parse_fields(s.suggest);
    if (!suggest) return wrapped(suggest.error());
    if (f.kind == FileKind::General && suggest->empty()) {
      return wrapped("a general signal must suggest a field; it names no provider");
    }
    if (text::is_blank(s.reason)) return wrapped("`reason` is empty");
    out.push_back(Signal{s.id, s.when, *suggest, std::string(text::trim_white_space(s.reason)), *evidence});
  }
  return out;
}

Problem Loader::add(std::string_view file_name, std::string_view text) {
  auto read = read_provider_file(text);
  if (!read) return std::unexpected(read.error());
  ProviderFile& f = *read;
  if (auto ok = check_header(f, file_name); !ok) return ok;
  if (f.kind == FileKind::General) {
    if (f.generic || !f.known_hosts.empty() || f.variable || f.title || f.real_value || !f.prefixes.empty()) {
      return problem(
          "a general file has no provider, so it has no `known_hosts`, `generic`, `variable`, `title`, "
          "`real_value`, or `prefixes`");
    }
  } else if (auto ok = check_provider(f); !ok) {
    return ok;
  }
  auto signals = signals_of(f);
  if (!signals) return std::unexpected(signals.error());
  if (f.kind == FileKind::General) {
    catalog_.general = std::move(*signals);
    has_general_ = true;
    return {};
  }
  Provider p;
  p.id = std::move(f.id);
  p.label = std::move(f.label);
  p.description = std::move(f.description);
  p.known_hosts = std::move(f.known_hosts);
  p.variable = std::move(*f.variable);
  p.title = f.title ? std::move(*f.title) : p.label + " API key";
  p.prefixes = std::move(f.prefixes);
  p.signals = std::move(*signals);
  p.provider_version = f.provider_version;
  p.real_value = f.real_value;
  p.generic = f.generic;
  catalog_.providers.push_back(std::move(p));
  return {};
}

Catalog Loader::finish() && {
  std::stable_sort(catalog_.providers.begin(), catalog_.providers.end(),
                   [](const Provider& a, const Provider& b) { return a.id < b.id; });
  catalog_.index = SignalIndex::of(catalog_.providers, catalog_.general);
  return std::move(catalog_);
}

}  // namespace

std::expected<Evidence, std::string> Conditions::validate() const {
  if (auto ok = check_list(value_starts, "value_starts"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_list(value_contains, "value_contains"); !ok) return std::unexpected(ok.error());
  if (value_shape) {
    const std::optional<std::vector<std::string>> starts = value_shape->starts;
    if (auto ok = check_list(starts, "value_shape.starts"); !ok) return std::unexpected(ok.error());
    if (value_shape->max_len == 0 || value_shape->min_len > value_shape->max_len) {
      return problem("`value_shape` needs 0 < `max_len` and `min_len` <= `max_len`");
    }
  }
  if (jwt_claims) {
    if (auto ok = check_claims(*jwt_claims, "jwt_claims"); !ok) return std::unexpected(ok.error());
  }
  if (json_fields) {
    if (auto ok = check_claims(*json_fields, "json_fields"); !ok) return std::unexpected(ok.error());
  }
  if (hosts) {
    if (auto ok = check_texts(*hosts, "hosts"); !ok) return std::unexpected(ok.error());
    for (const std::string& host : *hosts) {
      if (auto ok = check_host(host); !ok) return problem(fmt::format("`hosts`: {}", ok.error()));
    }
  }
  if (auto ok = check_optional_texts(env_names, "env_names"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_optional_texts(env_name_contains, "env_name_contains"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_optional_texts(words, "words"); !ok) return std::unexpected(ok.error());
  const bool value = value_starts || value_contains || value_shape || jwt_claims || json_fields;
  if (!value && !hosts && !env_names && !env_name_contains && !words) return problem("`when` has no condition");
  if (value) return Evidence::Value;
  if (hosts) return Evidence::Host;
  if (env_names || env_name_contains) return Evidence::VariableName;
  return Evidence::Words;
}

std::expected<Catalog, ProviderError> Catalog::from_files(std::span<const CatalogFile> files) {
  Loader loader;
  for (const CatalogFile& file : files) {
    if (auto ok = loader.add(file.name, file.text); !ok) {
      return std::unexpected(ProviderError{std::string(file.name), std::move(ok.error())});
    }
  }
  return std::move(loader).finish();
}

const Provider* Catalog::provider(std::string_view id) const {
  const auto it = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.id == id; });
  return it == providers.end() ? nullptr : &*it;
}

std::optional<PrefixMatch> Catalog::prefix_match(std::string_view value) const {
  std::optional<PrefixMatch> best;
  // A prefix is shorter than the value it matches, so an empty value has none.
  if (value.empty() || (index.built() && !index.prefix_may_start(value.front()))) return best;
  for (const Provider& p : providers) {
    for (const std::string& prefix : p.prefixes) {
      if (prefix.size() >= value.size() || !value.starts_with(prefix)) continue;
      // ">=": among equally long prefixes the later one wins.
      if (!best || prefix.size() >= best->prefix.size()) best = PrefixMatch{&p, prefix};
    }
  }
  return best;
}

}  // namespace tovrel::vault::providers
