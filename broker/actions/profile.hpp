// Connector profiles: the fixed table of what an agent may do with a connector credential
// (its read operations, their parameters and forms, the request path built from them and
// the answer fields the agent may see). There is one profile, "reporting-api-v0".
//
// Static, immutable data and pure functions: safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tovrel::broker::profile {

using Params = std::map<std::string, std::string>;

enum class Form { Identifier, Date };

// "1 to 64 characters: a-z, 0-9, - or _" and "YYYY-MM-DD".
std::string_view form_text(Form form);
bool has_form(std::string_view value, Form form);

struct ParamSpec {
  std::string_view name;
  std::string_view description;
  Form form = Form::Identifier;
};

struct OperationSpec {
  std::string_view name;
  std::string_view description;
  std::span<const ParamSpec> params;
  std::span<const std::string_view> output_fields;
  std::string (*path)(const Params&) = nullptr;
  std::optional<std::string> (*extra_check)(const Params&) = nullptr;

  // Nothing when the parameters fit, else the message for the agent.
  std::optional<std::string> validate(const Params& params) const;
  // {"description", "name", "output_fields", "params": [{"description", "form", "name"}]}.
  json::Json describe() const;
};

struct Profile {
  std::string_view name;
  std::string_view description;
  std::string_view secret_field;  // the item field sent as the bearer token
  std::span<const OperationSpec> operations;

  const OperationSpec* operation(std::string_view name) const;
};

inline constexpr std::string_view kReportingProfile = "reporting-api-v0";

// The profile of this name, or null.
const Profile* find(std::string_view name);
const Profile& reporting();

std::string sales_summary_path(const Params& params);
std::string job_status_path(const Params& params);
std::optional<std::string> check_period(const Params& params);
std::optional<std::string> no_extra_check(const Params& params);

}  // namespace tovrel::broker::profile
