// The record of one provider catalogue file as written, before its checks. Every object
// refuses members it does not name, with the JSON reader's unknown-field message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"

namespace tovrel::vault::providers {

enum class FileKind : std::uint8_t { Provider, General };

struct SignalFile {
  std::string id;
  Conditions when;
  std::optional<FieldsFile> suggest;
  std::string reason;
};

struct ProviderFile {
  std::uint64_t schema_version = 0;
  std::uint64_t provider_version = 0;
  std::string id;
  FileKind kind = FileKind::Provider;
  std::string label;
  std::string description;
  bool generic = false;
  std::vector<std::string> known_hosts;
  std::optional<std::string> variable;
  std::optional<std::string> title;
  std::vector<std::string> prefixes;
  bool real_value = false;
  std::vector<SignalFile> signals;
};

// Reads one file's JSON text; the error is the reader's own message.
Expected<ProviderFile, std::string> read_provider_file(std::string_view text);

}  // namespace tovrel::vault::providers
