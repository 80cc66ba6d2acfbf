/*
 * Runs tables of inputs through the cleaning and the choice of source, with a fixed name in place
 * of the system's.
 */
#include "companion/hosts.hpp"

#include <gtest/gtest.h>

namespace tovrel::companion::hosts {
namespace {

TEST(CompanionMacName, ControlCharactersGoAndFortyCharactersStay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ada's MacBook", "Ada's MacBook"},
      {"\x01\x02  \t", "Computer"},
      {"", "Computer"},
      {std::string(50, 'm'), std::string(40, 'm')},
      {"  Mac\x7f mini ", "  Mac mini "},
      {"Caf\u00e9\u0085", "Caf\u00e9"},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(clean_mac_name(raw), cleaned) << raw;
}

TEST(CompanionMacName, TheComputerNameComesFirstThenAPlainHostName) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> cases = {
      {"  Ada's Mac \n", "ada-mac", "Ada's Mac"},
      {"   ", "ada-mac", "ada-mac"},
      {"", "-ada", std::nullopt},
      {"", "ada.local", std::nullopt},
      {"", std::string(64, 'a'), std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& [computer, host, name] : cases) {
    EXPECT_EQ(computer_name(*platform::fixed_computer_name(computer), host), name) << computer;
  }
}

}  // namespace
}  // namespace tovrel::companion::hosts
