/*
 * Turns an import error into the sentence shown to the owner, delegating to the zip or CSV error
 * where one of those was the cause.
 */
#include "vault/importers/import_error.hpp"

#include <fmt/format.h>

namespace tovrel::import {

std::string ImportError::message() const {
  switch (kind) {
    case Kind::NoPath: return "Type the path of the export file.";
    case Kind::Unreadable: return "Tovrel cannot read the file. Check the path.";
    case Kind::NotExport: return "The file is not a 1Password export. Export from 1Password as 1PUX or CSV.";
    case Kind::Pif: return "Tovrel does not read 1PIF files. Export from 1Password 8 as 1PUX or CSV.";
    case Kind::Zip: return zip.message();
    case Kind::Csv: return csv.message();
    case Kind::Json:
      return fmt::format("The export.data file is not valid 1PUX data (line {}, column {}).", line, column);
    case Kind::CsvTooLarge: return "The CSV file is larger than 32 MB.";
    case Kind::CsvNotUtf8: return "The CSV file is not UTF-8 text.";
    case Kind::NoTitleColumn: return "The CSV file has no Title column. Export from 1Password again, as CSV.";
  }
  // Each enumerator returns above, so this is reached only by a value outside the enumeration,
  // which gives empty text.
  return {};
}

}  // namespace tovrel::import
