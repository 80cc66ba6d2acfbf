#include "relay/cli_team/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/hidden_chars.hpp"
#include "common/text.hpp"

namespace tovrel_relay::cli::commands {

std::string clean(std::string_view text) { return tovrel::text::escape_hidden(text); }

std::expected<tovrel::SecretText, CliError> read_secret(std::string_view label, std::string_view example) {
  return read_secret_from(STDIN_FILENO, label, example);
}

std::expected<tovrel::SecretText, CliError> read_secret_from(int fd, std::string_view label, std::string_view example) {
  const std::string what(label);
  // The label is named inside a sentence ("the team code"); at a sentence's start it is capitalised.
  const std::string subject = what.starts_with("the ") ? "The " + what.substr(4) : "The " + what;
  if (::isatty(fd) == 1) {
    return std::unexpected(CliError::usage("Refusing to read " + what +
                                           " from a terminal. Pipe it on stdin, for example: " + std::string(example)));
  }
  // One byte more than allowed tells a text that is too long from one that fits exactly.
  auto buffer = tovrel::SecretBytes::zeroed(kMaxSecretBytes + 1);
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          CliError::usage("Cannot read " + what + " from stdin: " + std::generic_category().message(errno) + "."));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxSecretBytes) return std::unexpected(CliError::usage(subject + " on stdin is too long."));
  std::string_view text(reinterpret_cast<const char*>(buffer.data()), used);
  if (!tovrel::text::is_valid_utf8(text)) {
    return std::unexpected(CliError::usage(subject + " on stdin is not UTF-8 text."));
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(CliError::usage(subject + " on stdin is empty."));
  return tovrel::SecretText(text);
}

namespace {

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The widest a cell is padded to.
constexpr std::size_t kMaxPad = 65'535;

}  // namespace

std::string table_text(std::span<const std::string_view> headers, std::span<const std::vector<std::string>> rows) {
  std::vector<std::size_t> widths;
  for (auto header : headers) widths.push_back(scalars(header));
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], scalars(row[i]));
  }
  std::string out;
  const auto add_line = [&](auto cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i > 0) line += "  ";
      const std::string_view cell = cells[i];
      line += cell;
      const std::size_t width = std::min(widths[i], kMaxPad);
      if (scalars(cell) < width) line.append(width - scalars(cell), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  add_line(headers);
  for (const auto& row : rows) add_line(std::span<const std::string>(row));
  return out;
}

void table(std::span<const std::string_view> headers, std::span<const std::vector<std::string>> rows) {
  // One write keeps the table's lines together.
  output::to_stdout(table_text(headers, rows));
}

std::string role_word(api::Role role) { return std::string(api::kRoleWords[static_cast<std::size_t>(role)]); }

std::string joined(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string path_of(std::string_view base, std::uint64_t id, std::string_view suffix) {
  return std::string(base) + "/" + std::to_string(id) + std::string(suffix);
}

std::expected<void, CliError> report(tovrel::json::Json result, const std::string& line) {
  if (auto kept = output::result(std::move(result)); !kept) return kept;
  output::line(line);
  return {};
}

std::string fmt_time(std::uint64_t unix_seconds) {
  const auto days = static_cast<std::int64_t>(unix_seconds / 86'400);
  const std::uint64_t second_of_day = unix_seconds % 86'400;
  // Howard Hinnant's civil_from_days, the inverse of common/civil_date.hpp's days_from_civil.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", year, month, day, second_of_day / 3'600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

}  // namespace tovrel_relay::cli::commands
