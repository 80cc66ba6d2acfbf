/*
 * Decodes and bounds the text fields of AutoFill calls, so that the handlers work on bytes instead
 * of base64. The byte checks go through bytes_in, which replaces the decoder's error with a
 * sentence naming the field; hash_in, prf_in and large_blob_in add their own length rules on top.
 * The bridge-line shape check and the host list stand apart and report no error: one answers
 * false, the other skips texts it cannot read.
 */
#include "native/autofill_checks.hpp"

#include <algorithm>

#include "browser/site.hpp"
#include "browser/webauthn.hpp"
#include "common/text.hpp"

namespace tovrel::desktop::passkey_socket {

Error bad(std::string message) { return Error{"bad_request", std::move(message)}; }

Result<Bytes> bytes_in(std::string_view text, std::size_t lowest, std::size_t highest, std::string_view field) {
  // The bounds count decoded bytes, not base64 characters, and both ends are allowed.
  auto decoded = browser::webauthn::decode_bytes(text, lowest, highest);
  if (!decoded) return std::unexpected(bad("The " + std::string(field) + " is not valid."));
  return std::move(*decoded);
}

Result<std::array<std::uint8_t, 32>> hash_in(std::string_view text) {
  // Equal bounds force exactly 32 bytes, which is what lets the copy below fill the array without
  // running past it.
  auto bytes = bytes_in(text, 32, 32, "client data hash");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<PrfInput> prf_in(const PrfArgs& args) {
  // A hashed input must be exactly 32 bytes, a raw one may have 0 to 1024. So 40 bytes pass raw
  // and fail hashed; the second input follows the same rule.
  const std::size_t lowest = args.hashed ? 32 : 0;
  const std::size_t highest = args.hashed ? 32 : 1024;
  auto first = bytes_in(args.first, lowest, highest, "PRF input");
  if (!first) return std::unexpected(std::move(first.error()));
  PrfInput input{std::move(*first), std::nullopt, args.hashed};
  if (args.second) {
    auto second = bytes_in(*args.second, lowest, highest, "PRF input");
    if (!second) return std::unexpected(std::move(second.error()));
    input.second = std::move(*second);
  }
  return input;
}

Result<LargeBlobOperation> large_blob_in(const LargeBlobArgs& args) {
  // Exactly one of read and write must be given. A write of empty text still counts as a write, so
  // read together with "" is refused.
  if (args.read && !args.write) return LargeBlobOperation{true, std::nullopt};
  if (!args.read && args.write) {
    auto bytes = bytes_in(*args.write, 0, kMaxLargeBlob, "large blob");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return LargeBlobOperation{false, std::move(*bytes)};
  }
  return std::unexpected(bad("The large blob request needs read or write."));
}

Result<std::vector<Bytes>> ids_in(const std::vector<std::string>& texts) {
  // One bad ID refuses the whole list; an empty list passes.
  auto ids = browser::webauthn::decode_ids(texts);
  if (!ids) return std::unexpected(bad("A credential ID is not valid."));
  return std::move(*ids);
}

bool exact(const json::Json& object, std::span<const std::string_view> expected) {
  // The size comparison must come first: it keeps expected[i] in range in the loop below.
  if (!object.is_object() || object.empty() || object.size() != expected.size()) return false;
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != expected[i]) return false;
  }
  const auto v = object.find("v");
  // The number must be stored as an unsigned integer, so 1.0 and "1" both fail.
  return v != object.end() && v->is_number_unsigned() && v->get<std::uint64_t>() == 1;
}

std::vector<std::string> login_hosts(const std::vector<std::string>& websites) {
  std::vector<std::string> hosts;
  for (const auto& website : websites) {
    if (!browser::site::Website::parse(website)) continue;
    std::string_view part = text::trim_white_space(website);
    if (const auto mark = part.find("://"); mark != std::string_view::npos) part.remove_prefix(mark + 3);
    auto page = browser::site::Page::parse("https://" + std::string(part));
    if (!page) continue;
    std::string host = page->origin();
    while (host.starts_with("https://")) host.erase(0, 8);
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace tovrel::desktop::passkey_socket
