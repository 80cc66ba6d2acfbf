/*
 * Holds a fixed table of read operations for one reporting API and turns named parameters into a
 * request path. find or reporting gives the profile, Profile::operation selects a row,
 * OperationSpec::validate tests the parameters, and the row's path function builds the path.
 * Validation has to come before that last step, because the path functions insert values without
 * testing or escaping them. describe renders a row as JSON, taking its format text from the same
 * Form that validation enforces.
 */
#include "broker/actions/profile.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace tovrel::broker::profile {
namespace {

constexpr std::array kSalesParams = {
    ParamSpec{"project_id", "Project ID.", Form::Identifier},
    ParamSpec{"period_start", "First day of the range.", Form::Date},
    ParamSpec{"period_end", "Last day of the range. It cannot be before period_start.", Form::Date},
};
constexpr std::array<std::string_view, 6> kSalesOutput = {"project_id", "period_start", "period_end",
                                                          "currency",   "total_amount", "order_count"};
constexpr std::array kJobParams = {ParamSpec{"job_id", "Report job ID.", Form::Identifier}};
constexpr std::array<std::string_view, 3> kJobOutput = {"job_id", "state", "completed_at"};

// Each row joins a parameter list to functions that look values up by the same key strings. A key
// renamed in only one of the two places would put an empty value in the path, since value_of does
// not report a missing key.
const std::array kOperations = {
    OperationSpec{"get_sales_summary", "Read one sales summary for one project and one date range.", kSalesParams,
                  kSalesOutput, &sales_summary_path, &check_period},
    OperationSpec{"get_report_job_status", "Read the state of one report job.", kJobParams, kJobOutput,
                  &job_status_path, &no_extra_check},
};

const Profile kReporting{kReportingProfile, "Synthetic reporting API (candidate A)", "token", kOperations};

std::string value_of(const Params& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and does not guard against overflow; valid_date passes at most four digits.
int number(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

// The length is tested before positions 4 and 7 are read, and the month before it indexes kDays.
// 2024-02-29 passes as a leap day; 2023-02-29 fails, and so does 1900-02-29, because 1900 divides
// by 100 but not by 400.
bool valid_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int year = number(y), month = number(m), day = number(d);
  if (year < 1900 || year > 2999 || month < 1 || month > 12) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day >= 1 && day <= last;
}

}  // namespace

std::string_view form_text(Form form) {
  return form == Form::Date ? "YYYY-MM-DD" : "1 to 64 characters: a-z, 0-9, - or _";
}

// The identifier alphabet has no slash, question mark, ampersand or percent sign, so an accepted
// value cannot add a segment or query field to a path.
bool has_form(std::string_view value, Form form) {
  if (form == Form::Date) return valid_date(value);
  return !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Returns the first failure, or nothing when all tests pass. Unknown keys are refused first, then
// declared parameters are tested in table order. The extra check runs last, so it can rely on each
// declared parameter being present and well formed.
std::optional<std::string> OperationSpec::validate(const Params& given) const {
  for (const auto& [key, value] : given) {
    const bool known = std::any_of(params.begin(), params.end(), [&](const ParamSpec& p) { return p.name == key; });
    if (!known) return fmt::format("The parameter \"{}\" is not permitted.", key);
  }
  for (const ParamSpec& param : params) {
    const auto found = given.find(std::string(param.name));
    if (found == given.end()) return fmt::format("The parameter \"{}\" is required.", param.name);
    if (!has_form(found->second, param.form)) {
      return fmt::format("The parameter \"{}\" must have this format: {}.", param.name, form_text(param.form));
    }
  }
  return extra_check(given);
}

json::Json OperationSpec::describe() const {
  json::Json fields = json::Json::array();
  for (std::string_view field : output_fields) fields.push_back(std::string(field));
  json::Json described = json::Json::array();
  for (const ParamSpec& param : params) {
    described.push_back(json::Json{{"description", std::string(param.description)},
                                   {"form", std::string(form_text(param.form))},
                                   {"name", std::string(param.name)}});
  }
  return json::Json{{"description", std::string(description)},
                    {"name", std::string(name)},
                    {"output_fields", std::move(fields)},
                    {"params", std::move(described)}};
}

// Returns a pointer to the listed entry, not a copy, or null when no name matches exactly.
const OperationSpec* Profile::operation(std::string_view wanted) const {
  for (const OperationSpec& op : operations) {
    if (op.name == wanted) return &op;
  }
  return nullptr;
}

const Profile& reporting() { return kReporting; }

const Profile* find(std::string_view name) { return name == kReportingProfile ? &kReporting : nullptr; }

std::string sales_summary_path(const Params& params) {
  return fmt::format("/v1/projects/{}/sales-summary?period_start={}&period_end={}", value_of(params, "project_id"),
                     value_of(params, "period_start"), value_of(params, "period_end"));
}

std::string job_status_path(const Params& params) { return "/v1/report-jobs/" + value_of(params, "job_id"); }

// Validated dates have fixed width and leading zeros, so string order is date order: 2024-09-30
// sorts before 2024-10-01. Equal dates pass and give a range of one day.
std::optional<std::string> check_period(const Params& params) {
  if (value_of(params, "period_start") > value_of(params, "period_end")) {
    return "The period_end parameter cannot be before period_start.";
  }
  return std::nullopt;
}

std::optional<std::string> no_extra_check(const Params&) { return std::nullopt; }

}  // namespace tovrel::broker::profile
