/*
 * Opens a path, picks the export format, and passes the content to the archive reader or the CSV
 * parser. The first four bytes decide before the name does: a zip signature leads to read_1pux
 * whatever the extension, and the extension is looked at only for other content. CSV bytes go
 * through read_limited, which caps them, and then read_csv_bytes, which checks the encoding before
 * parsing. The file position is shared by these steps, so the CSV path has to rewind after the
 * sniff.
 */
#include "vault/importers/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "vault/importers/archive.hpp"
#include "vault/importers/onepassword.hpp"

namespace tovrel::import {
namespace {

constexpr std::size_t kSniffBytes = 4;

std::unexpected<ImportError> fail_with(ImportError::Kind kind) { return std::unexpected(ImportError::of(kind)); }

// The final component's text after its last ".", ASCII lower-cased; none when there is no
// dot or the text is not UTF-8.
std::optional<std::string> extension_of(std::string_view path) {
  // The directory part is cut off first, so a dot in a folder name does not count: "a.b/export"
  // has no extension, while "a/x.tar.CSV" gives "csv".
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  std::string out(ext);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// UTF-8 check with a fast path over ASCII, since CSV exports are mostly ASCII.
bool valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto d = text::decode_utf8(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

// Reads four bytes, so the caller must have filled that many. The 5, 6 ending is an end record
// standing first, as in an archive with no members; it is still sent to the archive reader.
bool zip_signature(const std::uint8_t* b) {
  return b[0] == 'P' && b[1] == 'K' && ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6));
}

ImportResult<ImportPreview> read_opened(int fd, std::string_view path) {
  struct stat st {};
  // The open descriptor is examined, not the path, so the check and the later reads concern the
  // same file even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail_with(ImportError::Kind::Unreadable);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t head[kSniffBytes] = {};
  std::size_t got = 0;
  // A read may return fewer bytes than asked. A file shorter than four bytes leaves got below
  // kSniffBytes and is judged by its name.
  while (got < kSniffBytes) {
    const ssize_t n = ::read(fd, head + got, kSniffBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(ImportError::Kind::Unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == kSniffBytes && zip_signature(head)) return read_1pux(fd);

  const std::optional<std::string> ext = extension_of(path);
  if (ext == "csv") {
    if (size > kMaxCsvBytes) return fail_with(ImportError::Kind::CsvTooLarge);
    // The sniff has moved the position by up to four bytes; without the rewind, "Title" would
    // reach the parser as "e".
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail_with(ImportError::Kind::Unreadable);
    auto bytes = read_limited(fd, size);
    if (!bytes) return std::unexpected(bytes.error());
    auto preview = read_csv_bytes(*bytes);
    bytes->clear();
    return preview;
  }
  if (ext == "1pux") return std::unexpected(ImportError::from(zip::ZipError::of(zip::ZipError::Kind::NotZip)));
  if (ext == "1pif") return fail_with(ImportError::Kind::Pif);
  return fail_with(ImportError::Kind::NotExport);
}

}  // namespace

ImportResult<SecretBytes> read_limited(int fd, std::uint64_t expected_size) {
  constexpr std::uint64_t kReadLimit = kMaxCsvBytes + 1;
  // The spare byte lets the end be seen without growing: for an expected size of 100 the buffer
  // has 101 bytes, and the read into the last one returns 0.
  SecretBytes buffer = SecretBytes::zeroed(static_cast<std::size_t>(std::min(expected_size, kMaxCsvBytes) + 1));
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      // Filling one byte more than the maximum already proves the file too large, so the rest is
      // not read.
      if (used >= kReadLimit) break;
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadLimit, used * 2 + 4096)));
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(ImportError::Kind::Unreadable);  // the buffer wipes itself
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxCsvBytes) return fail_with(ImportError::Kind::CsvTooLarge);
  // Cuts the unused zero bytes, which would otherwise be parsed as CSV text.
  buffer.resize(used);
  return buffer;
}

ImportResult<ImportPreview> read_csv_bytes(const SecretBytes& bytes) {
  if (!valid_utf8(bytes.view())) return fail_with(ImportError::Kind::CsvNotUtf8);
  return onepassword::parse_csv(bytes.view());
}

ImportResult<ImportPreview> read_file(std::string_view path) {
  if (path.empty()) return fail_with(ImportError::Kind::NoPath);
  try {
    // Non-blocking so that a FIFO or a device cannot hold the caller; only regular files
    // are read, and reads of regular files do not depend on the flag.
    files::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail_with(ImportError::Kind::Unreadable);
    return read_opened(fd.get(), path);
  } catch (const std::bad_alloc&) {
    // An archive or CSV file too large for the memory there is.
    return std::unexpected(ImportError::from(zip::ZipError::of(zip::ZipError::Kind::Io)));
  }
}

}  // namespace tovrel::import
