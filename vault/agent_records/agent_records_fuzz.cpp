// Feeds arbitrary bytes to the readers of agent records: the execution rule JSON, the
// temporary-credential settings, placeholder hosts and agent tokens. Whatever reads must
// write back to a text that reads again to the same value.
// The fuzz step tries inputs up to one wire line (65,536 bytes), which carries these records.
// libFuzzer flags: -max_len=65536
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/short_lived_settings.hpp"

namespace agents = tovrel::vault::agents;
namespace sl = tovrel::vault::short_lived;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto rule = agents::ExecRule::from_json(text)) {
    auto again = agents::ExecRule::from_json(rule->to_json());
    if (!again || !(*again == *rule)) __builtin_trap();
    if (auto normal = rule->normalized()) {
      auto twice = normal->normalized();
      if (!twice || !(*twice == *normal)) __builtin_trap();
    }
  }

  for (const auto kind : {sl::ShortLivedKind::AwsSts, sl::ShortLivedKind::GithubApp,
                          sl::ShortLivedKind::GoogleServiceAccount, sl::ShortLivedKind::OauthRefresh}) {
    if (auto settings = sl::parse_checked(kind, text)) {
      auto again = sl::parse_checked(kind, sl::to_json(*settings));
      if (!again || !(*again == *settings)) __builtin_trap();
    }
  }

  if (auto host = agents::parse_placeholder_host(text)) {
    const std::string canonical = host->port == 443 ? host->host : host->host + ":" + std::to_string(host->port);
    auto again = agents::parse_placeholder_host(canonical);
    if (!again || !(*again == *host)) __builtin_trap();
  }

  if (auto bytes = agents::parse_token(text)) {
    const tovrel::SecretText formatted =
        agents::format_token(std::span<const std::uint8_t, agents::kTokenBytes>(bytes->data(), agents::kTokenBytes));
    auto again = agents::parse_token(formatted.view());
    if (!again || !again->equals(bytes->bytes())) __builtin_trap();
  }
  return 0;
}
