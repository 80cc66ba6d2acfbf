/*
 * Turns model values into the words the rows show: kind and route names, a device's second line,
 * the age of its last contact and the host of an address. The functions keep no state, and the
 * caller passes in the current time, so the words depend on the arguments alone. Role text also
 * works as data here: synced_vault reads the vault name back out of a role that starts with the
 * "Syncs " prefix.
 */
#include "desktop/ui/devices_page/model.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace tovrel::desktop::ui::devices {

namespace {
constexpr std::string_view kSyncsPrefix = "Syncs ";
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::Mac: return "Computer";
    case Kind::Iphone: return "iPhone";
    case Kind::Watch: return "Apple Watch";
    case Kind::LinuxNode: return "Linux node";
  }
  return "Computer";
}

std::string_view via_word(Via via) {
  switch (via) {
    case Via::YourMac: return "via your computer";
    case Via::Relay: return "via Tovrel relay";
    case Via::Tailnet: return "Tailnet";
    case Via::WiFi: return "Wi-Fi";
    case Via::Connect: return "via Tovrel Connect";
  }
  return "";
}

std::string DeviceEntry::subline() const {
  std::string out(kind_word(kind));
  for (const auto& role : roles) out += fmt::format(" \u00b7 {}", role);
  return out;
}

std::string last_contact(std::uint64_t seen, std::uint64_t now) {
  // A device clock may run ahead. The unsigned subtraction would then wrap to a huge age, so such
  // a contact counts as age 0.
  const std::uint64_t age = seen > now ? 0 : now - seen;
  if (age < 60) return "Now";
  if (age < 3600) return fmt::format("{} min ago", age / 60);
  if (age < 86400) return fmt::format("{} h ago", age / 3600);
  // This covers 24 to 48 hours back, whatever the calendar day.
  if (age < 172800) return "Yesterday";
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t at = static_cast<std::time_t>(seen);
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  return fmt::format("{} {}", utc.tm_mday, kMonths[static_cast<std::size_t>(utc.tm_mon)]);
}

std::string origin_host(std::string_view address) {
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is already cut off, so an @ in it cannot pass for the end of the user info.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    // An IPv6 host holds colons itself, so it ends at its bracket: "[fd00::2]:8444" gives
    // "[fd00::2]".
    const auto close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::optional<std::string> synced_vault(const DeviceEntry& entry) {
  for (const auto& role : entry.roles) {
    if (role.starts_with(kSyncsPrefix)) return role.substr(kSyncsPrefix.size());
  }
  return std::nullopt;
}

std::uint16_t next_port(std::uint16_t taken) { return taken == 65535 ? taken : static_cast<std::uint16_t>(taken + 1); }

}  // namespace tovrel::desktop::ui::devices
