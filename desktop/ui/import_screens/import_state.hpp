// The import sheet's state, one per window: the path being typed, the preview of the last
// read with the owner's choices, and the report of the last import. The preview's items
// hold the export's secrets in wiped buffers; `forget` drops them. The file is read on a
// background task and the chosen items are added a slice per frame, so the window keeps
// drawing through a large export.
//
// Thread-safety: GUI thread only (the read task hands its result back through a channel).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vault/importers/builder.hpp"
#include "vault/importers/import_error.hpp"

namespace tovrel::desktop::ui::import {

// What a read gives back to the GUI thread.
struct ReadOutcome {
  tovrel::import::ImportResult<tovrel::import::ImportPreview> preview;
  std::filesystem::path path;                       // as read, "~/" expanded
  std::optional<std::filesystem::path> real_path;  // what that path named when it was read
};

struct NotTried {};
struct Deleted {};
// Not tried, deleted, or the message of the last failed attempt.
using DeleteOutcome = std::variant<NotTried, Deleted, std::string>;

struct Report {
  std::vector<std::pair<std::string, std::string>> problems;  // (title, message), in item order
  std::optional<std::filesystem::path> file_path;              // shown
  std::optional<std::filesystem::path> real_path;              // deleted: the file that was read
  DeleteOutcome delete_outcome;
  std::size_t imported = 0;
  bool duplicates_found = false;
};

// The chosen items still to add, and what adding them has given so far.
struct Adding {
  std::vector<tovrel::import::ImportItem> items;  // chosen and importable, in order
  std::size_t next = 0;
  Report report;
};

class ReadTask;  // import_sheet.cpp

struct ImportState {
  std::string path_text;  // survives `forget`
  std::vector<bool> chosen;
  std::vector<bool> already;  // per item: a credential of that title is in the vault
  std::optional<std::filesystem::path> file_path;
  std::optional<std::filesystem::path> real_path;
  std::optional<tovrel::import::ImportPreview> preview;
  std::optional<std::string> read_error;
  std::optional<Report> report;
  std::shared_ptr<ReadTask> reading;  // a read in flight
  std::optional<Adding> adding;       // an import in flight

  // Drops the preview (wiping its secrets), the choices, the file path, the error, the
  // report and any read or import in flight; keeps the path text.
  void forget();
};

}  // namespace tovrel::desktop::ui::import
