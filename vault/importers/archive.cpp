/*
 * Finds the member "export.data" in a ZIP file and turns it into an import preview. read_1pux
 * works from the back of the file: the end record gives the bounds of the directory, the directory
 * gives the entry, and read_member then compares the local header with that entry, reads the data,
 * inflates it if needed, checks the CRC and parses it. The areas must nest: the member ends at or
 * before the directory, and the directory at or before the end record. The first step that fails
 * ends the read with its ImportError.
 */
#include "vault/importers/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/secret.hpp"
#include "vault/importers/onepassword.hpp"
#include "vault/importers/zip.hpp"

namespace tovrel::import {
namespace {

using zip::ZipError;
using Kind = ZipError::Kind;

constexpr std::uint64_t kEndRecordSize = 22;
// The archive comment after the end record has a 16-bit length, so the record starts at most 22 +
// 65,535 = 65,557 bytes before the end of the file.
constexpr std::uint64_t kMaxTail = kEndRecordSize + 65'535;
constexpr std::uint64_t kLocalHeaderSize = 30;

std::unexpected<ImportError> zip_fail(ZipError e) { return std::unexpected(ImportError::from(e)); }
std::unexpected<ImportError> zip_fail(Kind k) { return zip_fail(ZipError::of(k)); }

// zlib's window and state hold plain text: every block it frees is wiped first. The size
// sits in front of the block, since zfree is not told it.
struct BlockHeader {
  std::size_t size;
  // Padding to two words, so that on 64-bit systems the address after the header keeps the 16-byte
  // alignment of malloc.
  std::size_t pad;
};

voidpf wiping_alloc(voidpf, uInt items, uInt size) {
  // Widened before multiplying, so that the product is not cut to the 32 bits of uInt.
  const std::size_t bytes = static_cast<std::size_t>(items) * size;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
  if (block == nullptr) return Z_NULL;
  block->size = bytes;
  // zlib gets the address just past the header; wiping_free steps back by one header to find the
  // size and the real start of the block.
  return block + 1;
}

void wiping_free(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  auto* block = static_cast<BlockHeader*>(address) - 1;
  wipe(block + 1, block->size);
  std::free(block);
}

// The member's data inflated into exactly `size` bytes; one more byte, an error or an early
// end is a mismatch.
Expected<SecretBytes, ImportError> inflate_exact(const SecretBytes& compressed, std::uint64_t size) {
  SecretBytes out = SecretBytes::zeroed(static_cast<std::size_t>(size));
  z_stream z{};
  z.zalloc = wiping_alloc;
  z.zfree = wiping_free;
  // Negative window bits select raw deflate: ZIP members carry no zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return zip_fail(Kind::Io);
  z.next_in = const_cast<Bytef*>(compressed.data());
  // zlib counts in 32 bits, so both sizes have to fit in uInt.
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // An empty buffer may have a null address, which inflate rejects. The call is skipped and rc set
  // to a value that is not the stream end, so the check for a further byte below still runs.
  int rc = out.empty() ? Z_BUF_ERROR : inflate(&z, Z_NO_FLUSH);
  // Stream errors and early ends alike: the data does not match what the entry says.
  bool ok = z.avail_out == 0;
  if (ok && rc != Z_STREAM_END) {
    // A full buffer: the stream must end here without a further byte.
    std::uint8_t extra = 0;
    // For an entry of 5 bytes, the first call may fill the buffer before it sees the end mark.
    // This call must then report the end with avail_out still 1; a sixth byte would make it 0 and
    // fail.
    z.next_out = &extra;
    z.avail_out = 1;
    rc = inflate(&z, Z_NO_FLUSH);
    ok = rc == Z_STREAM_END && z.avail_out == 1;
  }
  // Tested before `ok`, so that a lack of memory is reported as Io and not as data that does not
  // match.
  if (rc == Z_MEM_ERROR) {
    inflateEnd(&z);
    return zip_fail(Kind::Io);
  }
  inflateEnd(&z);
  if (!ok) return zip_fail(Kind::Mismatch);
  return out;
}

Expected<ImportPreview, ImportError> read_member(int fd, const zip::ZipEntry& entry, std::uint64_t directory_offset) {
  if (entry.local_header_offset + kLocalHeaderSize > directory_offset) {
    return zip_fail(ZipError::damaged(zip::damage::kLocalOutOfBounds));
  }
  std::uint8_t header[kLocalHeaderSize];
  if (auto ok = zip::read_at(fd, entry.local_header_offset, header); !ok) return zip_fail(ok.error());
  if (zip::le32(header) != zip::kLocalHeaderSignature) return zip_fail(ZipError::damaged(zip::damage::kLocalInvalid));
  // Bits 0 and 6 of the flags mark encryption and strong encryption.
  if ((zip::le16(header + 6) & ((1u << 0) | (1u << 6))) != 0) return zip_fail(Kind::Encrypted);
  // The entry's method decides below how the data is decoded, so both headers have to agree on it.
  if (zip::le16(header + 8) != entry.method) return zip_fail(ZipError::damaged(zip::damage::kLocalMismatch));
  const std::uint64_t name_len = zip::le16(header + 26);
  // The extra field in the local header may differ in length from the one in the directory, so the
  // data start is worked out from the local lengths.
  const std::uint64_t extra_len = zip::le16(header + 28);
  std::vector<std::uint8_t> name(name_len);
  if (auto ok = zip::read_at(fd, entry.local_header_offset + kLocalHeaderSize, name); !ok) return zip_fail(ok.error());
  if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != zip::kExportDataName) {
    return zip_fail(ZipError::damaged(zip::damage::kLocalMismatch));
  }
  const std::uint64_t data_start = entry.local_header_offset + kLocalHeaderSize + name_len + extra_len;
  std::uint64_t data_end = 0;
  // The sum is checked for wrapping first; a wrapped end would look small and pass the comparison
  // with the directory offset.
  if (__builtin_add_overflow(data_start, entry.compressed_size, &data_end) || data_end > directory_offset) {
    return zip_fail(ZipError::damaged(zip::damage::kDataOutOfBounds));
  }
  SecretBytes compressed = SecretBytes::zeroed(static_cast<std::size_t>(entry.compressed_size));
  if (auto ok = zip::read_at(fd, data_start, compressed.mutable_bytes()); !ok) return zip_fail(ok.error());
  SecretBytes data;
  if (entry.method == 8) {
    auto inflated = inflate_exact(compressed, entry.size);
    // Cleared before the result is looked at, so the compressed copy is gone on failure too.
    compressed.clear();
    if (!inflated) return std::unexpected(inflated.error());
    data = std::move(*inflated);
  } else {
    data = std::move(compressed);
  }
  // The inner call returns zlib's starting value. The sum covers the plain bytes and must match
  // before anything is parsed.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  if (static_cast<std::uint32_t>(crc) != entry.crc32) return zip_fail(Kind::Mismatch);
  auto preview = onepassword::parse_1pux_json(data.view());
  data.clear();
  return preview;
}

}  // namespace

ImportResult<ImportPreview> read_1pux(int fd) {
  const zip::ZipLimits& limits = zip::kExportLimits;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return zip_fail(Kind::Io);
  const auto length = static_cast<std::uint64_t>(end);
  if (length > limits.max_file_size) return zip_fail(Kind::FileTooLarge);
  // Also keeps the subtraction of kEndRecordSize in the search below from wrapping.
  if (length < kEndRecordSize) return zip_fail(Kind::NotZip);

  const std::uint64_t tail_size = std::min(length, kMaxTail);
  const std::uint64_t tail_offset = length - tail_size;
  std::vector<std::uint8_t> tail(tail_size, 0);
  if (auto ok = zip::read_at(fd, tail_offset, tail); !ok) return zip_fail(ok.error());
  std::optional<std::uint64_t> found;
  // Searches backwards, starting at the last place where a whole record fits and including
  // position 0. In a 122-byte file without a comment the first position is 100, where the comment
  // length must be 122 - 100 - 22 = 0. Requiring the comment to reach exactly to the end of the
  // file passes over signature bytes that merely occur in other data.
  for (std::uint64_t at = tail_size - kEndRecordSize + 1; at-- > 0;) {
    const std::uint8_t* r = tail.data() + at;
    if (zip::le32(r) == zip::kEndRecordSignature && zip::le16(r + 20) == tail_size - at - kEndRecordSize) {
      found = at;
      break;
    }
  }
  if (!found) return zip_fail(Kind::NotZip);
  const std::uint8_t* record = tail.data() + *found;
  const std::uint64_t record_offset = tail_offset + *found;
  // The fields are copied out here because `record` points into `tail`, which is released just
  // below.
  const std::uint16_t disk = zip::le16(record + 4), directory_disk = zip::le16(record + 6);
  const std::uint16_t here = zip::le16(record + 8), total = zip::le16(record + 10);
  const std::uint32_t directory_size = zip::le32(record + 12), directory_offset = zip::le32(record + 16);
  tail.clear();
  tail.shrink_to_fit();
  // These all-ones values say that the real numbers are in ZIP64 records. They are tested before
  // the split and bounds checks, which would otherwise report them as something else.
  if (disk == 0xFFFF || directory_disk == 0xFFFF || here == 0xFFFF || total == 0xFFFF || directory_size == 0xFFFFFFFF ||
      directory_offset == 0xFFFFFFFF) {
    return zip_fail(Kind::Zip64);
  }
  // A ZIP64 locator is 20 bytes long and sits directly before the end record. With fewer bytes in
  // front there can be none, and the subtraction would wrap.
  if (record_offset >= 20) {
    std::uint8_t locator[4];
    if (auto ok = zip::read_at(fd, record_offset - 20, locator); !ok) return zip_fail(ok.error());
    if (zip::le32(locator) == zip::kZip64LocatorSignature) return zip_fail(Kind::Zip64);
  }
  if (disk != 0 || directory_disk != 0 || here != total) return zip_fail(Kind::Split);
  // Added in 64 bits, since two 32-bit values can exceed 32 bits. This also bounds the directory
  // buffer allocated below by the length of the file.
  if (static_cast<std::uint64_t>(directory_offset) + directory_size > record_offset) {
    return zip_fail(ZipError::damaged(zip::damage::kDirectoryOutOfBounds));
  }
  if (total > limits.max_entries) return zip_fail(Kind::TooManyFiles);

  zip::ZipEntry entry;
  {
    std::vector<std::uint8_t> directory(directory_size);
    if (auto ok = zip::read_at(fd, directory_offset, directory); !ok) return zip_fail(ok.error());
    auto found_entry = zip::find_entry(directory, total, zip::kExportDataName);
    if (!found_entry) return zip_fail(found_entry.error());
    // The entry is copied out, and the directory buffer is freed with this block before the member
    // is read.
    entry = *found_entry;
  }
  // Must come before read_member, which allocates buffers of the sizes that the entry states.
  if (auto ok = zip::check_entry(entry, limits); !ok) return zip_fail(ok.error());
  return read_member(fd, entry, directory_offset);
}

}  // namespace tovrel::import
