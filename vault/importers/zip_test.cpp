/*
 * Tests the directory walk, the entry rules and the positioned read separately, without building
 * whole archives. Directory records are put together byte by byte in memory, so a single field can
 * be made wrong while the rest stays valid. The entry rules get ZipEntry values directly, and only
 * the read test needs a file on disk.
 */
#include "vault/importers/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "vault/testing/zip_fixture.hpp"

namespace tovrel::import::zip {
namespace {

using vault::testing::put16;
using vault::testing::put32;

// One central directory entry as the reader sees it.
std::string entry(std::string_view name, std::uint32_t size = 10, std::uint16_t disk = 0,
                  std::uint32_t signature = kCentralEntrySignature) {
  // The fields follow the order of the central directory record and add up to 46 bytes before the
  // name. Compressed size 5, size 10, offset 7 and the checksum all differ, so a reader that mixes
  // up two fields fails the comparison.
  std::string e;
  put32(e, signature);
  put16(e, 20);
  put16(e, 20);
  put16(e, 0);  // flags
  put16(e, 8);  // method
  put32(e, 0);
  put32(e, 0xDEADBEEF);
  put32(e, 5);
  put32(e, size);
  put16(e, static_cast<std::uint16_t>(name.size()));
  put16(e, 0);
  put16(e, 0);
  put16(e, disk);
  put16(e, 0);
  put32(e, 0);
  put32(e, 7);
  e += name;
  return e;
}

// The count is passed apart from the bytes, so a test can claim more entries than the directory
// holds.
std::string find_error(const std::string& directory, std::uint64_t count) {
  auto found = find_entry(std::span(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size()), count,
                          kExportDataName);
  return found ? "found" : found.error().message();
}

TEST(ZipFindEntry, ReturnsTheOneExportDataRecord) {
  // The README entry comes first, so the match is found only if the walk steps over its 46 bytes
  // and its name correctly.
  const std::string dir = entry("README") + entry("export.data");
  auto found = find_entry(std::span(reinterpret_cast<const std::uint8_t*>(dir.data()), dir.size()), 2, kExportDataName);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (ZipEntry{5, 10, 7, 0xDEADBEEF, 0, 8}));
}

TEST(ZipFindEntry, RefusesEachFaultOfTheDirectory) {
  EXPECT_EQ(find_error(entry("export.data") + entry("export.data"), 2), "The archive has two export.data files.");
  EXPECT_EQ(find_error(entry("README"), 1), "The archive has no export.data file.");
  // Neither a capital letter nor a folder prefix is forgiven in the name.
  EXPECT_EQ(find_error(entry("Export.data") + entry("export/export.data"), 2), "The archive has no export.data file.");
  // After two entries the position equals the length, so the third has no fixed part left to read.
  EXPECT_EQ(find_error(entry("a") + entry("export.data"), 3),
            "The zip archive is damaged (the central directory is short).");
  EXPECT_EQ(find_error(entry("export.data", 10, 0, 0x12345678), 1),
            "The zip archive is damaged (a central directory entry is invalid).");
  EXPECT_EQ(find_error(entry("export.data", 0xFFFFFFFF), 1), "The archive is a zip64 archive. Tovrel does not read it.");
  EXPECT_EQ(find_error(entry("export.data", 10, 1), 1), "The archive is split into parts.");
  // A name that runs past the directory.
  EXPECT_EQ(find_error(entry("export.data").substr(0, 50), 1),
            "The zip archive is damaged (the central directory is short).");
}

TEST(ZipCheckEntry, RefusesEncryptionMethodsSizesAndBombs) {
  struct Case {
    ZipEntry entry;
    std::string want;
  };
  // The values stand for compressed size, size, offset, checksum, flags and method. Flag 64 is bit
  // 6, strong encryption. The size and ratio limits are tried at the last accepted value and one
  // above it; a compressed size of 0 is treated as 1, so 250 passes and 251 fails.
  const std::vector<Case> cases = {
      {{10, 10, 0, 0, 1, 8}, "The archive entry is encrypted."},
      {{10, 10, 0, 0, 64, 8}, "The archive entry is encrypted."},
      {{10, 10, 0, 0, 0, 99}, "The archive entry is encrypted."},
      {{10, 10, 0, 0, 0, 12}, "The archive uses compression method 12."},
      {{1'000'000, 67'108'865, 0, 0, 0, 8}, "The export.data file is larger than 64 MB."},
      {{1'000'000, 67'108'864, 0, 0, 0, 8}, "ok"},
      {{10, 11, 0, 0, 0, 0}, "The export.data file does not match its size or checksum."},
      {{1'000, 250'000, 0, 0, 0, 8}, "ok"},
      {{1'000, 250'001, 0, 0, 0, 8}, "The export.data file expands too much. It looks like a zip bomb."},
      {{0, 250, 0, 0, 0, 8}, "ok"},
      {{0, 251, 0, 0, 0, 8}, "The export.data file expands too much. It looks like a zip bomb."},
  };
  for (const Case& c : cases) {
    auto ok = check_entry(c.entry, kExportLimits);
    EXPECT_EQ(ok ? std::string("ok") : ok.error().message(), c.want) << c.entry.size << " " << c.entry.method;
  }
  // A ratio product that overflows 64 bits passes.
  ZipLimits huge = kExportLimits;
  huge.max_ratio = ~0ULL;
  // The size limit is lifted as well, or the entry would be refused before the ratio is computed.
  huge.max_entry_size = ~0ULL;
  EXPECT_TRUE(check_entry({10, 1ULL << 62, 0, 0, 0, 8}, huge).has_value());
}

TEST(ZipReadAt, ReadingPastTheEndIsNoCompleteArchive) {
  tovrel::testing::TempDir dir;
  const auto path = vault::testing::write_test_file(dir / "short.zip", "0123456789");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::uint8_t buf[4];
  // Offset 6 plus four bytes ends exactly at the end of the ten-byte file, which is allowed.
  EXPECT_TRUE(read_at(fd, 6, buf).has_value());
  EXPECT_EQ(buf[0], '6');
  // From offset 8 only two bytes remain, so the next read returns 0 with the buffer half full.
  auto past = read_at(fd, 8, buf);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "The file is not a complete zip archive.");
  ::close(fd);
  // On a closed descriptor pread fails instead of returning 0, which gives the read error and not
  // the one for an incomplete archive.
  auto closed = read_at(fd, 0, buf);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "The file could not be read.");
}

}  // namespace
}  // namespace tovrel::import::zip
