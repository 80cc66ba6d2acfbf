/*
 * Reads bytes at an offset, finds one named member in a central directory held in memory, and
 * judges from its recorded fields whether it may be extracted. find_entry copies the fields of the
 * match into a ZipEntry, and check_entry then tests that entry against the limits. Neither touches
 * the member's data, so both work with the sizes the archive declares. Failures travel as ZipError
 * values, which message() turns into the text for the user.
 */
#include "vault/importers/zip.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tovrel::import::zip {

std::string ZipError::message() const {
  // Without a default label, compilers can warn when a new Kind has no text. The empty string
  // after the switch is reached only by a value that is no enumerator.
  switch (kind) {
    case Kind::FileTooLarge: return "The file is larger than 2 GB.";
    case Kind::NotZip: return "The file is not a complete zip archive.";
    case Kind::Damaged: return fmt::format("The zip archive is damaged ({}).", detail);
    case Kind::Zip64: return "The archive is a zip64 archive. Tovrel does not read it.";
    case Kind::Split: return "The archive is split into parts.";
    case Kind::Encrypted: return "The archive entry is encrypted.";
    case Kind::Method: return fmt::format("The archive uses compression method {}.", method);
    case Kind::TooManyFiles: return "The archive has too many files.";
    case Kind::NoExportData: return "The archive has no export.data file.";
    case Kind::TwoExportData: return "The archive has two export.data files.";
    case Kind::EntryTooLarge: return "The export.data file is larger than 64 MB.";
    case Kind::ZipBomb: return "The export.data file expands too much. It looks like a zip bomb.";
    case Kind::Mismatch: return "The export.data file does not match its size or checksum.";
    case Kind::Io: return "The file could not be read.";
  }
  return {};
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned 32 bits before its shift, which keeps a top byte of 0x80 or
// more out of the sign bit of int. The caller must have four readable bytes at p; alignment does
// not matter.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// pread takes its own offset and leaves the file position alone. An empty buffer succeeds without
// a read; after a failure the buffer may be partly filled.
ZipResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ZipError::of(ZipError::Kind::Io));
    }
    if (n == 0) return std::unexpected(ZipError::of(ZipError::Kind::NotZip));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ZipResult<ZipEntry> find_entry(std::span<const std::uint8_t> directory, std::uint64_t count, std::string_view name) {
  constexpr std::size_t kFixed = 46;
  const std::uint64_t length = directory.size();
  std::uint64_t pos = 0;
  bool found = false;
  ZipEntry entry;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Testing pos first keeps the unsigned subtraction from wrapping. The 46 bytes checked here
    // cover each fixed field read below.
    if (pos > length || length - pos < kFixed) return std::unexpected(ZipError::damaged(damage::kDirectoryShort));
    const std::uint8_t* at = directory.data() + pos;
    if (le32(at) != kCentralEntrySignature) return std::unexpected(ZipError::damaged(damage::kEntryInvalid));
    const std::uint64_t name_len = le16(at + 28);
    const std::uint64_t extra_len = le16(at + 30);
    const std::uint64_t comment_len = le16(at + 32);
    if (length - pos - kFixed < name_len) return std::unexpected(ZipError::damaged(damage::kDirectoryShort));
    const std::string_view entry_name(reinterpret_cast<const char*>(at + kFixed), name_len);
    if (entry_name == name) {
      // The walk goes on after a match so that a second entry of the same name is noticed;
      // otherwise the first would be taken silently.
      if (found) return std::unexpected(ZipError::of(ZipError::Kind::TwoExportData));
      const std::uint16_t disk = le16(at + 34);
      const std::uint32_t compressed = le32(at + 20);
      const std::uint32_t size = le32(at + 24);
      const std::uint32_t offset = le32(at + 42);
      // These highest values say that the real number is in a zip64 record. They are tested before
      // the disk number, or 0xFFFF would be reported as a split archive. Other members are not
      // held to this, only the one asked for.
      if (disk == 0xFFFF || compressed == 0xFFFFFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
        return std::unexpected(ZipError::of(ZipError::Kind::Zip64));
      }
      if (disk != 0) return std::unexpected(ZipError::of(ZipError::Kind::Split));
      found = true;
      entry = ZipEntry{compressed, size, offset, le32(at + 16), le16(at + 8), le16(at + 10)};
    }
    pos += kFixed + name_len + extra_len + comment_len;
    // Catches extra or comment lengths that run past the end, even on the last entry. Ending
    // exactly at length is valid.
    if (pos > length) return std::unexpected(ZipError::damaged(damage::kDirectoryShort));
  }
  if (!found) return std::unexpected(ZipError::of(ZipError::Kind::NoExportData));
  return entry;
}

ZipResult<void> check_entry(const ZipEntry& entry, const ZipLimits& limits) {
  constexpr std::uint16_t kEncrypted = 1u << 0;
  constexpr std::uint16_t kStrongEncryption = 1u << 6;
  constexpr std::uint16_t kStored = 0, kDeflate = 8, kAes = 99;
  if ((entry.flags & (kEncrypted | kStrongEncryption)) != 0) return std::unexpected(ZipError::of(ZipError::Kind::Encrypted));
  if (entry.method != kStored && entry.method != kDeflate) {
    // Method 99 stands for AES encryption, so the user is told that rather than an unknown method
    // number.
    if (entry.method == kAes) return std::unexpected(ZipError::of(ZipError::Kind::Encrypted));
    return std::unexpected(ZipError{ZipError::Kind::Method, {}, entry.method});
  }
  if (entry.size > limits.max_entry_size) return std::unexpected(ZipError::of(ZipError::Kind::EntryTooLarge));
  // Stored data is a plain copy, so two different sizes contradict each other.
  if (entry.method == kStored && entry.compressed_size != entry.size) {
    return std::unexpected(ZipError::of(ZipError::Kind::Mismatch));
  }
  // An empty compressed size counts as 1, which allows up to 250 bytes under the default ratio
  // instead of none. With 1,000 compressed bytes, 250,000 pass and 250,001 do not.
  const std::uint64_t base = entry.compressed_size == 0 ? 1 : entry.compressed_size;
  std::uint64_t most = 0;
  // A product beyond 64 bits cannot be exceeded by a 64-bit size.
  if (!__builtin_mul_overflow(limits.max_ratio, base, &most) && entry.size > most) {
    return std::unexpected(ZipError::of(ZipError::Kind::ZipBomb));
  }
  return {};
}

}  // namespace tovrel::import::zip
