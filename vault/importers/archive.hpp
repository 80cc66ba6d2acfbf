// Reading a 1PUX archive: the end record, the central directory, the one member
// "export.data", its exact-size inflate and CRC-32, then the 1PUX mapping. Only the tail,
// the directory, one local header and the member are read. zlib works in wiped memory,
// and the member's bytes are wiped once mapped. Not thread-safe per file.
#pragma once

#include "vault/importers/builder.hpp"
#include "vault/importers/import_error.hpp"

namespace tovrel::import {

// The preview of the export in the open file `fd`; its position does not matter.
[[nodiscard]] ImportResult<ImportPreview> read_1pux(int fd);

}  // namespace tovrel::import
