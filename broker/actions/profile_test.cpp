// The reporting connector profile: parameter forms, messages and paths.
#include "broker/actions/profile.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::profile {
namespace {

// The name must be one the reporting profile holds: the lookup gives null for any other, and the
// result is dereferenced here.
const OperationSpec& op(std::string_view name) { return *reporting().operation(name); }

TEST(Profile, ValidationMessagesNameTheFirstFault) {
  struct Case {
    std::string_view operation;
    Params params;
    // An empty message means the parameters must fit.
    std::optional<std::string> message;
  };
  // Two cases differ only in period_start: 2024-05-02 to 2024-05-01 runs backwards and is refused,
  // while 2024-05-01 to 2024-05-01 is a period of one day and passes.
  const std::vector<Case> cases = {
      {"get_report_job_status", {{"job_id", "Job-7"}},
       "The parameter \"job_id\" must have this format: 1 to 64 characters: a-z, 0-9, - or _."},
      {"get_report_job_status", {{"job_id", "j1"}, {"extra", "x"}}, "The parameter \"extra\" is not permitted."},
      {"get_sales_summary", {}, "The parameter \"project_id\" is required."},
      {"get_sales_summary", {{"project_id", "p"}, {"period_start", "2024-05-02"}, {"period_end", "2024-05-01"}},
       "The period_end parameter cannot be before period_start."},
      {"get_sales_summary", {{"project_id", "p"}, {"period_start", "2024-05-01"}, {"period_end", "2024-05-01"}},
       std::nullopt},
      {"get_report_job_status", {{"job_id", "j1"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(op(c.operation).validate(c.params), c.message) << c.operation;
}

TEST(Profile, DatesFollowTheGregorianCalendar) {
  // 2024 is a leap year as a multiple of 4, and 2000 as a multiple of 400. 2100 below is a
  // multiple of 100 but not of 400, so it has no 29 February.
  EXPECT_TRUE(has_form("2024-02-29", Form::Date));
  EXPECT_TRUE(has_form("2000-02-29", Form::Date));
  // 1899-12-31 is a real day, so its refusal pins a lower limit on the year; 2024-1-05 fails for
  // its one-digit month.
  for (std::string_view bad : {"2023-02-29", "2100-02-29", "1899-12-31", "2024-13-01", "2024-1-05", "2024-04-31"}) {
    EXPECT_FALSE(has_form(bad, Form::Date)) << bad;
  }
}

TEST(Profile, PathsAndLookUp) {
  // The map sorts period_end before period_start, so the order in the query comes from the path
  // function.
  EXPECT_EQ(sales_summary_path({{"project_id", "p-1"}, {"period_start", "2024-01-01"}, {"period_end", "2024-01-31"}}),
            "/v1/projects/p-1/sales-summary?period_start=2024-01-01&period_end=2024-01-31");
  EXPECT_EQ(job_status_path({{"job_id", "j1"}}), "/v1/report-jobs/j1");
  EXPECT_EQ(reporting().operation("Get_Sales_Summary"), nullptr);
  EXPECT_EQ(find("reporting-api-v1"), nullptr);
  EXPECT_EQ(op("get_report_job_status").describe().dump(),
            R"({"description":"Read the state of one report job.","name":"get_report_job_status","output_fields":["job_id","state","completed_at"],"params":[{"description":"Report job ID.","form":"1 to 64 characters: a-z, 0-9, - or _","name":"job_id"}]})");
}

}  // namespace
}  // namespace tovrel::broker::profile
