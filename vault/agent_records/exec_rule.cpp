#include "vault/agent_records/exec_rule.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::vault::agents {
namespace {

constexpr std::string_view kExpected =
    "expected one of `allowed_prefixes`, `forbidden_words`, `expires_at`, `max_runs_per_hour`, "
    "`instruction`";

vault::Result<std::vector<std::string>> normalized_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = tovrel::text::trim_white_space(entry);
    if (trimmed.empty()) continue;
    if (trimmed.size() > ExecRule::kMaxEntryBytes || tovrel::text::has_control(trimmed)) {
      return vault::fail(VaultErrorKind::InvalidInput);
    }
    out.emplace_back(trimmed);
  }
  if (out.size() > ExecRule::kMaxEntries) return vault::fail(VaultErrorKind::InvalidInput);
  return out;
}

std::unexpected<Error> invalid_type(const json::Json& v, std::string_view expected) {
  return ::tovrel::fail("invalid_type", json::data_file::invalid_type(v, expected));
}

::tovrel::Result<std::vector<std::string>> read_list(const json::Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const json::Json& entry : v) {
    if (!entry.is_string()) return invalid_type(entry, "a string");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

::tovrel::Result<std::optional<std::uint64_t>> read_unsigned(const json::Json& v, std::uint64_t max,
                                                             std::string_view expected) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max)
      return ::tovrel::fail("invalid_type", fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer()) {
    return ::tovrel::fail("invalid_type",
                          fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
  }
  return invalid_type(v, expected);
}

}  // namespace

vault::Result<ExecRule> ExecRule::normalized() const {
  ExecRule out;
  auto prefixes = normalized_list(allowed_prefixes);
  if (!prefixes) return std::unexpected(prefixes.error());
  out.allowed_prefixes = std::move(*prefixes);
  auto words = normalized_list(forbidden_words);
  if (!words) return std::unexpected(words.error());
  out.forbidden_words = std::move(*words);
  const std::string_view text = tovrel::text::trim_white_space(instruction);
  if (text.size() > kMaxInstructionBytes || text.find('\0') != std::string_view::npos) {
    return vault::fail(VaultErrorKind::InvalidInput);
  }
  out.instruction = std::string(text);
  if (max_runs_per_hour && *max_runs_per_hour == 0) {
    return vault::fail(VaultErrorKind::InvalidInput);
  }
  out.max_runs_per_hour = max_runs_per_hour;
  out.expires_at = expires_at;
  return out;
}

std::string ExecRule::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["allowed_prefixes"] = allowed_prefixes;
  j["forbidden_words"] = forbidden_words;
  j["expires_at"] = expires_at ? json::OrderedJson(*expires_at) : json::OrderedJson(nullptr);
  j["max_runs_per_hour"] = max_runs_per_hour ? json::OrderedJson(*max_runs_per_hour) : json::OrderedJson(nullptr);
  j["instruction"] = instruction;
  return json::dump_line(j);
}

::tovrel::Result<ExecRule> ExecRule::from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    if (parsed.error().message.find("twice") != std::string::npos) {
      return ::tovrel::fail("duplicate_field", fmt::format("duplicate field: {}", parsed.error().message));
    }
    return ::tovrel::fail(parsed.error());
  }
  const json::Json& doc = *parsed;
  if (!doc.is_object()) return invalid_type(doc, "struct ExecRule");
  ExecRule rule;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const json::Json& v = it.value();
    if (key == "allowed_prefixes" || key == "forbidden_words") {
      auto list = read_list(v);
      if (!list) return ::tovrel::fail(list.error());
      (key == "allowed_prefixes" ? rule.allowed_prefixes : rule.forbidden_words) = std::move(*list);
    } else if (key == "expires_at") {
      auto n = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return ::tovrel::fail(n.error());
      rule.expires_at = *n;
    } else if (key == "max_runs_per_hour") {
      auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return ::tovrel::fail(n.error());
      if (*n) rule.max_runs_per_hour = static_cast<std::uint32_t>(**n);
    } else if (key == "instruction") {
      if (!v.is_string()) return invalid_type(v, "a string");
      rule.instruction = v.get<std::string>();
    } else {
      return ::tovrel::fail("unknown_field", fmt::format("unknown field `{}`, {}", key, kExpected));
    }
  }
  return rule;
}

}  // namespace tovrel::vault::agents
