/*
 * Splits CSV text into rows of cells and notes the line each row begins on. `parse_with_lines`
 * strips a byte order mark and hands the rest to a `Reader`, which moves one position through the
 * text, gathers cells in `row_` and closes each row with `finish`. Errors end the run at once, and
 * no rows are returned. `parse` takes the same path and drops the line numbers, so both accept the
 * same texts.
 */
#include "vault/importers/csv.hpp"

#include <fmt/format.h>

namespace tovrel::csv {

std::string CsvError::message() const {
  switch (kind) {
    case Kind::UnclosedQuote:
      return fmt::format("Row {} of the CSV file has a quoted field without a closing quote.", row);
    case Kind::TextAfterQuote:
      return fmt::format("Row {} of the CSV file has text after a closing quote.", row);
    case Kind::TooManyRows:
      // The limit keeps 50,000 rows, a header and 49,999 data rows; the text names the latter.
      return "The CSV file has more than 49999 rows.";
    case Kind::TooManyColumns:
      return fmt::format("Row {} of the CSV file has more than 64 columns.", row);
  }
  // Reached just for a value outside the enum, since each case above returns.
  return {};
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Line breaks in raw cell text: each LF, and each CR not followed directly by an LF.
std::size_t count_breaks(std::string_view raw) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') ++n;
    if (raw[i] == '\r' && (i + 1 >= raw.size() || raw[i + 1] != '\n')) ++n;
  }
  return n;
}

// Serves a single `run`: the position and the gathered rows are not reset. The text is viewed, not
// copied, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Expected<void, CsvError> run() {
    if (text_.empty()) return {};
    while (true) {
      const std::size_t cell_start = pos_;
      SecretText cell;
      // A quote opens a quoted cell only as the cell's first byte; later ones in an unquoted cell
      // are ordinary text.
      if (text_[pos_] == '"') {
        if (!quoted(cell)) return fail(CsvError::Kind::UnclosedQuote);
        // Only quoted cells can hold line breaks.
        line_ += count_breaks(text_.substr(cell_start, pos_ - cell_start));
      } else {
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != ',' && text_[end] != '\n' && text_[end] != '\r') ++end;
        cell = SecretText(text_.substr(pos_, end - pos_));
        pos_ = end;
      }
      // Checked before the push, so the 65th cell fails and a row never holds more than 64.
      if (row_.size() >= kMaxColumns) return fail(CsvError::Kind::TooManyColumns);
      row_.push_back(std::move(cell));
      if (pos_ >= text_.size()) {
        return finish();
      }
      const char next = text_[pos_];
      if (next == ',') {
        ++pos_;
        continue;
      }
      if (next == '\n' || next == '\r') {
        // Steps over the CR of a CRLF so that the pair ends one row, not two.
        if (next == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        if (auto ok = finish(); !ok) return std::unexpected(ok.error());
        // Stops here after a final line break, which would otherwise start an empty row.
        if (pos_ >= text_.size()) return {};
        ++line_;
        row_line_ = line_;
        continue;
      }
      // An unquoted cell stops at a comma, a line break or the end, so only a quoted cell can lead
      // here.
      return fail(CsvError::Kind::TextAfterQuote);
    }
  }

 private:
  // Reads a quoted cell at pos_ (an opening quote); false when no closing quote follows.
  bool quoted(SecretText& cell) {
    std::size_t at = pos_ + 1;
    while (true) {
      const std::size_t quote = text_.find('"', at);
      if (quote == std::string_view::npos) {
        cell.clear();
        return false;
      }
      cell.append(text_.substr(at, quote - at));
      // A doubled quote stands for one quote and the cell goes on: "x""y" gives x"y.
      if (quote + 1 < text_.size() && text_[quote + 1] == '"') {
        cell.append("\"");
        at = quote + 2;
        continue;
      }
      pos_ = quote + 1;
      return true;
    }
  }

  Expected<void, CsvError> finish() {
    Row row = std::move(row_);
    row_ = Row();
    // Comes before the row limit, so blank lines after the 50,000th row are no error. A row of
    // just "" is dropped too.
    if (row.size() == 1 && row.front().empty()) return {};
    if (rows_.size() >= kMaxRows) {
      rows_.clear();
      return std::unexpected(CsvError{CsvError::Kind::TooManyRows, 0});
    }
    rows_.push_back(std::move(row));
    lines_.push_back(row_line_);
    return {};
  }

  std::unexpected<CsvError> fail(CsvError::Kind kind) {
    // Taken before the rows are cleared, or every failure would be reported as row 1. The row
    // being read is not yet in `rows_`, hence the + 1.
    const std::size_t row = rows_.size() + 1;
    // Cells wipe themselves as they are dropped.
    rows_.clear();
    lines_.clear();
    row_.clear();
    return std::unexpected(CsvError{kind, row});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t row_line_ = 1;
  Row row_;

 public:
  // Filled in step: `lines_[i]` is the starting line of `rows_[i]`.
  std::vector<Row> rows_;
  std::vector<std::size_t> lines_;
};

}  // namespace

namespace {

std::string_view without_mark(std::string_view text) {
  if (text.size() >= 3 && text.starts_with(kByteOrderMark)) text.remove_prefix(3);
  return text;
}

}  // namespace

CsvResult<std::vector<LineRow>> parse_with_lines(std::string_view text) {
  Reader reader(without_mark(text));
  if (auto ok = reader.run(); !ok) return std::unexpected(ok.error());
  std::vector<LineRow> out;
  out.reserve(reader.rows_.size());
  for (std::size_t i = 0; i < reader.rows_.size(); ++i) out.push_back(LineRow{reader.lines_[i], std::move(reader.rows_[i])});
  return out;
}

CsvResult<std::vector<Row>> parse(std::string_view text) {
  auto lined = parse_with_lines(text);
  if (!lined) return std::unexpected(lined.error());
  std::vector<Row> rows;
  rows.reserve(lined->size());
  for (LineRow& row : *lined) rows.push_back(std::move(row.cells));
  return rows;
}

}  // namespace tovrel::csv
