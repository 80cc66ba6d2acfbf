#include "vault/stats.hpp"

#include <ctime>

#include "common/json.hpp"

namespace tovrel::vault::stats {
namespace {

constexpr std::int64_t kYear10000 = 253'402'300'800;
constexpr std::int64_t kMaxOffset = 93'600;  // 26 hours

}  // namespace

std::int64_t local_offset(std::int64_t unix_seconds) {
  if (unix_seconds < 0 || unix_seconds >= kYear10000) return 0;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const std::int64_t offset = local.tm_gmtoff;
  if (offset <= -kMaxOffset || offset >= kMaxOffset) return 0;
  return offset;
}

bool declares_production(std::string_view declarations_json) {
  auto doc = json::parse_strict(declarations_json);
  if (!doc || !doc->is_array()) return false;
  for (const auto& element : *doc) {
    if (!element.is_object()) continue;
    const auto env = element.find("environment");
    if (env != element.end() && env->is_string() && env->get<std::string>() == "production") return true;
  }
  return false;
}

}  // namespace tovrel::vault::stats
