// The minimal ZIP reader of 1PUX exports: reads at a position, finds the one member
// "export.data" in a central directory, and decides whether that member may be read. It
// accepts only single-disk archives without zip64 records, one stored or deflated member,
// not encrypted, within fixed limits. The container steps that use these live in
// archive.hpp. Numbers in the archive are little-endian. Pure functions; a file must not
// be read by two callers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovrel::import::zip {

struct ZipEntry {
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

struct ZipLimits {
  std::uint64_t max_file_size = 2'147'483'648ULL;  // 2 GiB
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_entry_size = 67'108'864ULL;  // 64 MiB
  std::uint64_t max_ratio = 250;
};

inline constexpr ZipLimits kExportLimits{};
inline constexpr std::string_view kExportDataName = "export.data";

inline constexpr std::uint32_t kCentralEntrySignature = 0x02014B50;
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;

struct ZipError {
  enum class Kind : std::uint8_t {
    FileTooLarge,
    NotZip,
    Damaged,
    Zip64,
    Split,
    Encrypted,
    Method,
    TooManyFiles,
    NoExportData,
    TwoExportData,
    EntryTooLarge,
    ZipBomb,
    Mismatch,
    Io,
  };
  Kind kind;
  std::string_view detail;  // Damaged: one of the fixed details below
  std::uint16_t method = 0;  // Method: the method number

  static ZipError of(Kind kind) { return ZipError{kind, {}, 0}; }
  static ZipError damaged(std::string_view detail) { return ZipError{Kind::Damaged, detail, 0}; }

  // "The archive is split into parts.", "The zip archive is damaged (…).", ...
  std::string message() const;
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

// The fixed details of Damaged.
namespace damage {
inline constexpr std::string_view kDirectoryShort = "the central directory is short";
inline constexpr std::string_view kEntryInvalid = "a central directory entry is invalid";
inline constexpr std::string_view kDirectoryOutOfBounds = "the central directory is out of bounds";
inline constexpr std::string_view kLocalOutOfBounds = "a local header is out of bounds";
inline constexpr std::string_view kLocalInvalid = "a local header is invalid";
inline constexpr std::string_view kLocalMismatch = "the local header does not match";
inline constexpr std::string_view kDataOutOfBounds = "the entry data is out of bounds";
}  // namespace damage

template <class T>
using ZipResult = Expected<T, ZipError>;

// Fills the whole buffer from the offset of the open file `fd`: NotZip when the file ends
// first, Io on any other error.
[[nodiscard]] ZipResult<void> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Walks all `count` entries of the central directory and returns the one named exactly
// `name`: Damaged, Zip64, Split, NoExportData or TwoExportData otherwise.
[[nodiscard]] ZipResult<ZipEntry> find_entry(std::span<const std::uint8_t> directory, std::uint64_t count,
                                             std::string_view name);

// Whether the entry may be read: Encrypted, Method, EntryTooLarge, Mismatch or ZipBomb.
[[nodiscard]] ZipResult<void> check_entry(const ZipEntry& entry, const ZipLimits& limits);

// Little-endian readers of archive records.
std::uint16_t le16(const std::uint8_t* p);
std::uint32_t le32(const std::uint8_t* p);

}  // namespace tovrel::import::zip
