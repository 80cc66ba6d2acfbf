// The CSV reader of import files: comma-separated cells, double-quoted cells with doubled
// quotes, LF, CRLF and lone CR line breaks, a leading byte order mark skipped. It knows no
// header: the first row comes back like every other. Cells live in wiped buffers, since
// export files hold passwords; on an error everything read so far is wiped before the
// error is returned. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::csv {

// Most cells in one row, and most rows kept from one text.
inline constexpr std::size_t kMaxColumns = 64;
inline constexpr std::size_t kMaxRows = 50'000;

struct CsvError {
  enum class Kind : std::uint8_t { UnclosedQuote, TextAfterQuote, TooManyRows, TooManyColumns };
  Kind kind;
  std::size_t row = 0;  // the failing row among the kept rows, from 1; 0 for TooManyRows

  // "Row 2 of the CSV file has a quoted field without a closing quote.", ...
  std::string message() const;
  friend bool operator==(const CsvError&, const CsvError&) = default;
};

using Row = std::vector<SecretText>;

struct LineRow {
  std::size_t line = 0;  // the text line the row begins on, from 1
  Row cells;
};

template <class T>
using CsvResult = Expected<T, CsvError>;

// The rows with the line each begins on. A row of one empty cell is dropped (but its line
// is counted); a final line break makes no empty row.
[[nodiscard]] CsvResult<std::vector<LineRow>> parse_with_lines(std::string_view text);
// The rows alone; the cells are moved, not copied.
[[nodiscard]] CsvResult<std::vector<Row>> parse(std::string_view text);

}  // namespace tovrel::csv
