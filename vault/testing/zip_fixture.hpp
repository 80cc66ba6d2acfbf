// Test support for import: ZIP archives made in memory with zlib (stored or deflated
// members, with knobs for the faults the reader must refuse), and writing test files.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::vault::testing {

// Describes one archive member for make_zip. The size and crc overrides go into both the local
// header and the directory record, so those two agree with each other and disagree only with the
// data. The disk override reaches the directory record alone, as the local header has no such
// field.
struct ZipMember {
  std::string name = "export.data";
  std::string data = {};
  std::uint16_t method = 8;  // 0 stored, 8 deflate, anything else written as stored bytes
  std::uint16_t flags = 0;
  // Overrides of what the directory says, for faulty archives.
  std::optional<std::uint32_t> size = std::nullopt;
  std::optional<std::uint32_t> crc = std::nullopt;
  std::optional<std::uint16_t> disk = std::nullopt;
};

// Low byte first, the byte order ZIP uses whatever the host's own order: 0x4B50 comes out as 50
// 4B.
inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, so 0x04034B50 is written as 50 4B 03 04.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

inline std::string raw_deflate(std::string_view data, int level = 6) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum,
  // which is the form a ZIP member holds.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // The bound leaves room for the whole result, so the single Z_FINISH call below can reach
  // Z_STREAM_END; the surplus is cut off afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ZipOptions {
  bool zip64_locator = false;  // a zip64 end-of-directory locator before the end record
  std::string comment = {};
  std::string trailing = {};  // bytes after the end record, not counted in the comment
};

// Builds the archive in one pass: each member's local header and body go to `out` while its
// directory record collects in `directory`, which is appended after the last member.
inline std::string make_zip(const std::vector<ZipMember>& members, const ZipOptions& options = {}) {
  std::string out, directory;
  for (const ZipMember& m : members) {
    const std::string body = m.method == 8 ? raw_deflate(m.data) : m.data;
    // The checksum covers the data before compression, as ZIP requires, so it is taken from m.data
    // and not from body.
    const auto crc = m.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    const auto size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
    // Must be read before the local header is appended, because the directory record points at
    // that header. After a stored member named "a" with 3 bytes, the next offset is 30 + 1 + 3 =
    // 34.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, m.flags);
    put16(out, m.method);
    put32(out, 0);
    put32(out, crc);
    // The packed length has no override and stays true even when the size written after it is
    // false.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(m.name.size()));
    put16(out, 0);
    out += m.name;
    out += body;
    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, m.flags);
    put16(directory, m.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(body.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint16_t>(m.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, m.disk.value_or(0));
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += m.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // Only the 20-byte locator is written, with a zero offset and no zip64 end record for it to
  // point to.
  if (options.zip64_locator) {
    put32(out, 0x07064B50);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 1);
  }
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  // Counts the comment alone. With comment "ab" and trailing "xyz" the field says 2, while the end
  // record starts 22 + 2 + 3 = 27 bytes before the end of the file.
  put16(out, static_cast<std::uint16_t>(options.comment.size()));
  out += options.comment;
  out += options.trailing;
  return out;
}

inline std::filesystem::path write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace tovrel::vault::testing
