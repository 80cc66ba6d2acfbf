#include "common/deflate.hpp"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace tovrel::deflate {
namespace {

constexpr int kRawWindowBits = -15;  // negative: raw DEFLATE with a 32 KiB window
constexpr int kMemLevel = 8;

// zlib's state and window hold plain text; each block carries its size so that it can be
// wiped on free.
voidpf wiping_alloc(voidpf, uInt items, uInt size) {
  const std::size_t bytes = static_cast<std::size_t>(items) * size;
  auto* block = static_cast<std::uint8_t*>(std::calloc(1, bytes + sizeof(std::size_t)));
  if (block == nullptr) return Z_NULL;
  std::memcpy(block, &bytes, sizeof bytes);
  return block + sizeof(std::size_t);
}

void wiping_free(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  auto* block = static_cast<std::uint8_t*>(address) - sizeof(std::size_t);
  std::size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  wipe(block, bytes + sizeof(std::size_t));
  std::free(block);
}

z_stream fresh_stream() {
  z_stream zs{};
  zs.zalloc = wiping_alloc;
  zs.zfree = wiping_free;
  return zs;
}

}  // namespace

std::optional<SecretBytes> raw_deflate(std::span<const std::uint8_t> data, int level) {
  if (data.size() > UINT_MAX / 2) return std::nullopt;
  z_stream zs = fresh_stream();
  if (deflateInit2(&zs, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  SecretBytes out = SecretBytes::zeroed(data.size() + data.size() / 8 + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int ret = ::deflate(&zs, Z_FINISH);
  while (ret == Z_OK || ret == Z_BUF_ERROR) {
    if (zs.avail_out != 0) break;  // no progress possible
    const std::size_t done = out.size();
    out.resize(done * 2);  // the old buffer is wiped when it is replaced
    zs.next_out = out.data() + done;
    zs.avail_out = static_cast<uInt>(out.size() - done);
    ret = ::deflate(&zs, Z_FINISH);
  }
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<SecretBytes> raw_inflate_exact(std::span<const std::uint8_t> data, std::size_t size) {
  if (data.size() > UINT_MAX || size >= UINT_MAX) return std::nullopt;
  z_stream zs = fresh_stream();
  if (inflateInit2(&zs, kRawWindowBits) != Z_OK) return std::nullopt;
  // One byte of room beyond the expected size tells a longer stream from an exact one.
  SecretBytes out = SecretBytes::zeroed(size + 1);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = ::inflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (ret != Z_STREAM_END || produced != size) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace tovrel::deflate
