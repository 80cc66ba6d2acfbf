// Strict reading of browser-wire packets on top of json::RecordReader: an unlisted field,
// a wrong type or a null where a default stands makes the packet unreadable. The reasons
// are not kept; every unreadable packet gets one and the same answer. Not thread-safe
// (one reader, one thread).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/wire.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::browser::wire {

// The one answer for a line or packet that cannot be read.
WireError unreadable();
// A "v" other than 1 in a packet that reports it.
WireError version_error();

class PacketReader {
 public:
  PacketReader(const json::Json& object, std::initializer_list<std::string_view> members)
      : reader_(object, "packet", members) {}

  json::RecordReader& fields() { return reader_; }

  // A field with a default: absent gives the default, null is a fault.
  bool flag_or(std::string_view name, bool fallback);
  std::uint32_t u32_or(std::string_view name, std::uint32_t fallback);
  std::string text_or(std::string_view name, std::string_view fallback);
  std::optional<bool> optional_flag(std::string_view name);
  std::int64_t i64(std::string_view name);
  std::vector<std::int64_t> i64s(std::string_view name);
  std::optional<SecretText> optional_secret(std::string_view name);
  SecretText secret(std::string_view name);

  bool ok() const { return reader_.ok(); }

 private:
  bool null_is_fault(std::string_view name);

  json::RecordReader reader_;
};

}  // namespace tovrel::browser::wire
