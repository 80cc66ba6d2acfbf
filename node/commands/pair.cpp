/*
 * Builds a one-use pairing link for the running node and prints it as JSON, or as text with a QR
 * drawing. `command` reads the options and calls `make`, which checks the node's state, asks the
 * relay for a code over its operator socket and checks the answer's form. The addresses are then
 * filtered by `is_alternative` and the name is escaped by `encode_name`, because `pair_link` joins
 * its parts exactly as it gets them. `qr::render` draws the finished link, two rows of modules to
 * a line of text.
 */
#include "node/commands/pair.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/qr_code.hpp"
#include "common/text.hpp"
#include "node/commands/config.hpp"
#include "node/commands/control.hpp"
#include "relay/operator/operator_socket.hpp"

namespace tovrel_relay::node {
namespace pair {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodePrefix = "tovrel_tcd_";
// The 11 characters of the prefix and 64 hex digits.
constexpr std::size_t kCodeChars = 75;
constexpr std::size_t kMaxNameChars = 40;

// The size is compared first, so stepping over the prefix stays inside the text. Upper-case digits
// are refused.
bool is_code(std::string_view code) {
  return code.size() == kCodeChars && code.starts_with(kCodePrefix) &&
         std::all_of(code.begin() + kCodePrefix.size(), code.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The empty test must come first, since `front` and `back` need at least one character. 63 is the
// DNS limit for a label; upper-case letters and underscores are refused.
bool is_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // An all-digit last label is no host name: resolvers read such a text as an IPv4
  // address (100.064.0.8 in octal), which would send the device elsewhere.
  const auto last = name.substr(name.rfind('.') + 1);
  // Without a dot, `rfind` gives npos, and adding 1 wraps to 0, so the whole name is tested. After
  // a trailing dot the last label is empty, for which `all_of` is true, so "node.ts.net." ends
  // here too.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::size_t labels = 0;
  while (true) {
    const auto dot = name.find('.');
    // With no dot left, `substr` takes the rest of the name, so the last label is checked before
    // the loop ends.
    if (!is_label(name.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A single label such as "localhost" is refused.
  return labels >= 2;
}

// The line and paragraph separators are not in Unicode's control category, so they need a test of
// their own.
bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

}  // namespace

std::string origin_host(std::string_view origin) {
  if (origin.size() > 7 && origin.starts_with("https://")) origin.remove_prefix(8);
  if (const auto colon = origin.rfind(':'); colon != std::string_view::npos) origin = origin.substr(0, colon);
  return std::string(origin);
}

// Tries the candidate as a bracketed IPv6 address, then as IPv4, then as a DNS name. The brackets
// decide for good: a bad address inside them never reaches the later tests. `host` must be in the
// form `origin_host` gives, because the two are compared as text.
bool is_alternative(std::string_view candidate, std::string_view host) {
  if (candidate == host) return false;
  if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']') {
    // `inet_pton` needs a terminated string, which a view does not promise.
    const std::string inner(candidate.substr(1, candidate.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    std::array<char, INET6_ADDRSTRLEN> standard{};
    // inet_ntop writes the RFC 5952 form: a candidate in any other spelling is refused.
    if (::inet_ntop(AF_INET6, &addr, standard.data(), standard.size()) == nullptr || inner != standard.data()) {
      return false;
    }
    const auto* b = addr.s6_addr;
    const bool unspecified = std::all_of(b, b + 16, [](std::uint8_t x) { return x == 0; });
    const bool loopback = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match, which is the
    // whole fe80::/10 range.
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    // Ten zero bytes and then ff ff mark an IPv4 address written as IPv6, such as
    // ::ffff:100.64.0.8.
    const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    return !unspecified && !loopback && !link_local && !mapped;
  }
  const std::string text(candidate);
  in_addr v4{};
  // A text that does not parse here goes on to the DNS check, whose rule on the last label keeps
  // malformed dotted numbers out.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<char, INET_ADDRSTRLEN> standard{};
    if (::inet_ntop(AF_INET, &v4, standard.data(), standard.size()) == nullptr || text != standard.data()) return false;
    const auto first = static_cast<std::uint8_t>(ntohl(v4.s_addr) >> 24);
    const auto second = static_cast<std::uint8_t>(ntohl(v4.s_addr) >> 16);
    return v4.s_addr != 0 && first != 127 && !(first == 169 && second == 254);
  }
  return is_dns_name(candidate);
}

// Removes controls, trims, cuts to 40 code points and percent-encodes, in that order, so that
// removed characters do not use up the limit and the limit applies to the name before it grows.
// Gives nothing when no visible text is left, and the link then has no name field.
std::optional<std::string> encode_name(std::string_view name) {
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto decoded = tovrel::text::decode_utf8(name, pos);
    if (!tovrel::text::is_control(decoded.code_point) && !is_line_separator(decoded.code_point)) {
      kept.append(name.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  std::string_view trimmed = tovrel::text::trim_white_space(kept);
  std::size_t end = 0;
  // Counts whole code points while `end` moves in bytes, so the cut cannot split a character.
  for (std::size_t count = 0; end < trimmed.size() && count < kMaxNameChars; ++count) {
    end += tovrel::text::decode_utf8(trimmed, end).length;
  }
  // The cut may land just after a space: 39 letters, two spaces and an "x" are cut to 39 letters
  // and one space, which goes here.
  const auto cut = tovrel::text::trim_end_white_space(trimmed.substr(0, end));
  if (cut.empty()) return std::nullopt;
  std::string out;
  for (const char c : cut) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Each byte is escaped by itself, so "é" becomes %C3%A9. "&", "," and "=" are escaped as
      // well and cannot be taken for the link's own separators.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The code comes first and has no field name; absent alternatives and an absent name leave out
// their whole field. `name` must already be encoded. The limit applies to the finished link: 2048
// bytes pass, 2049 fail.
CliResult<std::string> pair_link(std::string_view origin, std::string_view code, std::string_view pin,
                                 const std::vector<std::string>& alternatives, const std::optional<std::string>& name) {
  std::string link = fmt::format("{}/pair#{}&pin={}", origin, code, pin);
  if (!alternatives.empty()) link += fmt::format("&alt={}", fmt::join(alternatives, ","));
  if (name) link += "&name=" + *name;
  if (link.size() > kMaxLink) return std::unexpected(NodeCliError::failed("The pairing link is too long."));
  return link;
}

CliResult<Pairing> make(const fs::path& data_dir, std::uint64_t minutes) {
  // Checked before the state is read, so a wrong number is a usage error even when no node runs.
  if (minutes < 1 || minutes > kMostMinutes) {
    return std::unexpected(NodeCliError::usage(fmt::format("--minutes is a number from 1 to {}.", kMostMinutes)));
  }
  auto state = serve::ServeState::load(data_dir);
  if (!state) return std::unexpected(state.error());
  // A state file alone proves nothing, since a killed node leaves its file behind; the node must
  // also be found running.
  if (!*state || !serve::is_running(data_dir)) {
    return std::unexpected(NodeCliError::not_running(fmt::format(
        "The node is not running. Start it with `{} up` or `systemctl --user start tovrel-node.service`.", kProgram)));
  }
  const auto& s = **state;
  auto answer =
      server::operator_commands::send(data_dir / "relay" / "admin.sock", server::operator_commands::NodeCode{minutes});
  if (!answer) return std::unexpected(NodeCliError::node_error(answer.error().message));
  // These pointers refer into `answer`, which must stay alive and unchanged until the link and the
  // result are built. `contains` goes first so that a missing field becomes a null pointer.
  const auto* code = answer->is_object() && answer->contains("code") ? &(*answer)["code"] : nullptr;
  const auto* expires = answer->is_object() && answer->contains("expires_at") ? &(*answer)["expires_at"] : nullptr;
  // The null tests stand before the uses. The code goes into the link unescaped, so its exact form
  // is checked here, and a negative or fractional expiry is refused before it is read as unsigned.
  if (code == nullptr || !code->is_string() || !is_code(code->get_ref<const std::string&>()) || expires == nullptr ||
      !expires->is_number_unsigned()) {
    return std::unexpected(NodeCliError::node_error("The node did not give a node pairing code."));
  }
  const std::string host = origin_host(s.origin);
  std::vector<std::string> alternatives;
  for (const auto& candidate : s.alternatives) {
    // The cap counts accepted addresses only, so a refused candidate does not take one of the four
    // places.
    if (alternatives.size() == kMaxAlternatives) break;
    if (is_alternative(candidate, host)) alternatives.push_back(candidate);
  }
  auto link = pair_link(s.origin, code->get_ref<const std::string&>(), s.pin, alternatives, encode_name(s.name));
  if (!link) return std::unexpected(link.error());
  return Pairing{std::move(*link), s.origin, s.pin, expires->get<std::uint64_t>(), code->get<std::string>()};
}

// The bare code gets no field of its own, but it is part of `link`, so this output is as secret as
// the link.
nlohmann::json to_json(const Pairing& pairing) {
  return {{"expires_at", pairing.expires_at}, {"link", pairing.link}, {"origin", pairing.origin}, {"pin", pairing.pin}};
}

void print_text(const Pairing& pairing) {
  print_out(
      "Pair a computer with this node: in Tovrel on the computer, choose \"Your own node\" and scan this code or paste the "
      "link. It works once.\n\n");
  // A link that cannot be drawn is still printed as text below.
  if (auto drawing = qr::render(pairing.link)) print_out(*drawing + "\n");
  print_out(pairing.link + "\n\n");
  print_out(fmt::format("Node:    {}\nPin:     {}\nExpires: {}\n", pairing.origin, pairing.pin,
                        utc_text(pairing.expires_at)));
  // The same code makes a team instead, which is how a terminal-only operator starts one.
  print_out(fmt::format(
      "\nOr make a team on this node with the same code (it works once): save the code below in a "
      "private file, then run\n  TOVREL_RELAY_PIN={} {} team create --relay {} --team TEAM --name YOUR_NAME < "
      "code-file\nCode:    {}\n",
      pairing.pin, kProgram, pairing.origin, pairing.code));
}

CommandResult command(std::span<const std::string> args) {
  static constexpr std::string_view kValues[] = {"minutes"};
  auto options = parse_options(args, kValues, {});
  if (!options) return std::unexpected(options.error());
  auto minutes = options->number("minutes", 1, kMostMinutes, kMostMinutes);
  if (!minutes) return std::unexpected(minutes.error());
  auto dir = data_dir_of(*options);
  if (!dir) return std::unexpected(dir.error());
  auto pairing = make(*dir, *minutes);
  if (!pairing) return std::unexpected(pairing.error());
  if (options->json) {
    print_out(to_json(*pairing).dump() + "\n");
  } else {
    print_text(*pairing);
  }
  return 0;
}

}  // namespace pair

namespace qr {

std::optional<std::string> render(std::string_view text) {
  const auto code = tovrel::encode_qr(text);
  if (!code) return std::nullopt;
  constexpr int kQuiet = 2;
  const int width = static_cast<int>(code->n);
  // For the smallest QR code of 21 modules this is 25, which the loop below turns into 13 lines of
  // text.
  const int side = width + 2 * kQuiet;
  const auto dark = [&](int row, int column) {
    const int r = row - kQuiet;
    const int c = column - kQuiet;
    // Everything outside the code is light, which draws the quiet zone. The test must come before
    // the casts, where a negative index would wrap to a huge one.
    if (r < 0 || c < 0 || r >= width || c >= width) return false;
    return code->dark(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    for (int column = 0; column < side; ++column) {
      const bool top = dark(row, column);
      // QR widths are odd, and so is `side`: the last line has no second row, and the missing one
      // counts as light.
      const bool bottom = row + 1 < side && dark(row + 1, column);
      // Light modules are the ink: a readable code on light text over a dark background.
      if (!top && !bottom) {
        out += "\u2588";
      } else if (!top) {
        // The upper half block: only the top module is light. The lower half block below covers
        // the opposite case.
        out += "\u2580";
      } else if (!bottom) {
        out += "\u2584";
      } else {
        out += " ";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace qr
}  // namespace tovrel_relay::node
