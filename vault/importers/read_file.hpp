// The entry of import: tells a 1PUX archive from a 1Password CSV export by its first bytes
// and its name, reads it within fixed limits, and returns the preview or the one error
// whose text the owner reads. Nothing is written; every buffer that held export bytes is
// wiped. Runs on the caller's thread; calls for different files may run at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/secret.hpp"
#include "vault/importers/builder.hpp"
#include "vault/importers/import_error.hpp"

namespace tovrel::import {

inline constexpr std::uint64_t kMaxCsvBytes = 33'554'432;  // 32 MiB

// The path is used as given (the caller has trimmed it and expanded "~/"). Only regular
// files are read: a FIFO or a device is refused without blocking on it.
[[nodiscard]] ImportResult<ImportPreview> read_file(std::string_view path);

// The rest of the open file in a wiped buffer: Unreadable, or CsvTooLarge when it holds
// more than 32 MiB (the file grew after its size was taken).
[[nodiscard]] ImportResult<SecretBytes> read_limited(int fd, std::uint64_t expected_size);

// UTF-8 text read as a 1Password CSV export.
[[nodiscard]] ImportResult<ImportPreview> read_csv_bytes(const SecretBytes& bytes);

}  // namespace tovrel::import
