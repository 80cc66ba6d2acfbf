#include "browser/wire_packet_reader.hpp"

#include <limits>

namespace tovrel::browser::wire {
namespace {

Result<SecretText> read_secret(const json::Json& value) {
  if (!value.is_string()) return fail("invalid_input", "must be a string");
  return SecretText(value.get_ref<const std::string&>());
}

Result<std::int64_t> read_i64(const json::Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid_input", "must be a signed 64-bit integer");
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail("invalid_input", "must be a signed 64-bit integer");
}

Result<std::vector<std::int64_t>> read_i64s(const json::Json& value) {
  if (!value.is_array()) return fail("invalid_input", "must be an array of integers");
  std::vector<std::int64_t> out;
  for (const auto& entry : value) {
    auto n = read_i64(entry);
    if (!n) return fail(n.error());
    out.push_back(*n);
  }
  return out;
}

}  // namespace

WireError unreadable() { return bad("The request is not valid browser wire JSON."); }

WireError version_error() {
  return WireError{"bad_version",
                   "This Tovrel extension does not match the app. Load the extension from the same Tovrel.app."};
}

bool PacketReader::null_is_fault(std::string_view name) {
  if (!reader_.is_null(name)) return false;
  reader_.note(std::string(name) + " may not be null");
  return true;
}

bool PacketReader::flag_or(std::string_view name, bool fallback) {
  if (null_is_fault(name)) return fallback;
  return reader_.optional_with<bool>(name, json::RecordReader::read_bool).value_or(fallback);
}

std::uint32_t PacketReader::u32_or(std::string_view name, std::uint32_t fallback) {
  if (null_is_fault(name)) return fallback;
  return reader_.optional_u32(name).value_or(fallback);
}

std::string PacketReader::text_or(std::string_view name, std::string_view fallback) {
  if (null_is_fault(name)) return std::string(fallback);
  return reader_.optional_text(name).value_or(std::string(fallback));
}

std::optional<bool> PacketReader::optional_flag(std::string_view name) {
  return reader_.optional_with<bool>(name, json::RecordReader::read_bool);
}

std::int64_t PacketReader::i64(std::string_view name) { return reader_.required_with<std::int64_t>(name, read_i64); }

std::vector<std::int64_t> PacketReader::i64s(std::string_view name) {
  return reader_.required_with<std::vector<std::int64_t>>(name, read_i64s);
}

std::optional<SecretText> PacketReader::optional_secret(std::string_view name) {
  return reader_.optional_with<SecretText>(name, read_secret);
}

SecretText PacketReader::secret(std::string_view name) { return reader_.required_with<SecretText>(name, read_secret); }

}  // namespace tovrel::browser::wire
