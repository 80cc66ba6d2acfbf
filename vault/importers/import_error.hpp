// The one error of import, with the fixed sentence the owner reads (its display form).
// Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "vault/importers/csv.hpp"
#include "vault/importers/zip.hpp"

namespace tovrel::import {

// The kind decides which of the other members carry meaning. The others keep their defaults, so
// that two errors of the same cause compare equal.
struct ImportError {
  enum class Kind : std::uint8_t {
    NoPath,
    Unreadable,
    NotExport,
    Pif,
    Zip,
    Csv,
    Json,
    CsvTooLarge,
    CsvNotUtf8,
    NoTitleColumn,
  };
  Kind kind;
  zip::ZipError zip = zip::ZipError::of(zip::ZipError::Kind::NotZip);  // Zip
  csv::CsvError csv{csv::CsvError::Kind::TooManyRows, 0};              // Csv
  std::uint64_t line = 0, column = 0;                                   // Json

  static ImportError of(Kind kind) { return ImportError{kind}; }
  static ImportError from(zip::ZipError error) { return ImportError{Kind::Zip, error}; }
  // The CSV error is assigned afterwards because zip stands before it in the aggregate and keeps
  // its default here.
  static ImportError from(csv::CsvError error) {
    ImportError e{Kind::Csv};
    e.csv = error;
    return e;
  }
  static ImportError json(std::uint64_t line, std::uint64_t column) {
    ImportError e{Kind::Json};
    e.line = line;
    e.column = column;
    return e;
  }

  std::string message() const;
  // Compares all members, including those that the kind does not use.
  friend bool operator==(const ImportError&, const ImportError&) = default;
};

// Holds either the value or an ImportError.
template <class T>
using ImportResult = Expected<T, ImportError>;

}  // namespace tovrel::import
