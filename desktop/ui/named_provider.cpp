/*
 * Looks for a known service's needle in two caller-supplied texts and returns the matching row's
 * display name together with a tile, either a database icon or a letter in the row's colour.
 */
#include "desktop/ui/named_provider.hpp"

#include <string>

#include "common/text.hpp"

namespace tovrel::desktop::ui {
namespace {

struct Row {
  std::string_view needle;
  std::string_view name;
  std::uint32_t fill;
  bool database_icon = false;
};

// Needles must be lower case, because the searched text is lowered and they are not. Row order
// settles double matches, and "aws" and "amazon" are separate rows that share one display name.
constexpr Row kProviders[] = {
    {"postgres", "Postgres", 0x336791, true}, {"anthropic", "Anthropic", 0xCC785C}, {"github", "GitHub", 0x1F2328},
    {"stripe", "Stripe", 0x635BFF},          {"cloudflare", "Cloudflare", 0xF48120}, {"fly.io", "Fly.io", 0x7B3FE4},
    {"openai", "OpenAI", 0x10A37F},          {"aws", "AWS", 0x232F3E},             {"amazon", "AWS", 0x232F3E},
    {"slack", "Slack", 0x4A154B},            {"sentry", "Sentry", 0x362D59},       {"resend", "Resend", 0x111111},
    {"netflix", "Netflix", 0xE50914},
};

}  // namespace

std::optional<std::pair<std::string_view, kit::Tile>> named_provider(std::string_view first, std::string_view second) {
  const std::string joined = text::to_lower(first) + " " + text::to_lower(second);
  for (const Row& row : kProviders) {
    if (joined.find(row.needle) == std::string::npos) continue;
    const ImU32 fill = kit::rgb(row.fill);
    if (row.database_icon) {
      kit::Tile tile;
      tile.icon = kit::Icon::Database;
      tile.fill = fill;
      return std::pair(row.name, tile);
    }
    return std::pair(row.name, kit::Tile::letter_of(fill, row.name));
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop::ui
