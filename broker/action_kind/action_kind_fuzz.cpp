// Fuzzes the action classifier: any argument vector must classify without a crash, a
// sanitizer report or a hang, and a certain kind is always the kind that classify gives.
// The fuzz step tries inputs up to one wire line (65,536 bytes), which carries the command.
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "broker/action_kind/certainty.hpp"
#include "broker/action_kind/classify.hpp"
#include "broker/action_kind/sql_clients.hpp"

namespace ak = tovrel::broker::action_kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The bytes as an argument vector, split at NUL bytes.
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      argv.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  static const tovrel::broker::shell_risk::Analysis reports[] = {
      {}, {.flags = {"production"}}, {.flags = {"secret_output"}}, {.flags = {}, .may_change = true}};
  for (const auto& report : reports) {
    const ak::ActionKind kind = ak::classify(argv, report);
    const auto certain = ak::classify_certain(argv, report);
    if (certain && *certain != kind) std::abort();
  }

  const std::vector<std::string> shell{"bash", "-c", std::string(text)};
  ak::classify(shell, {});
  ak::classify_certain(shell, {});
  ak::plain_select(text);
  ak::certain_sql(text, true);
  ak::psql_meta_read(text);
  return 0;
}
