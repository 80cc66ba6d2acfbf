/*
 * Runs the import of a 1Password export as a sheet redrawn each frame, with its progress held in
 * `ImportState`. A worker thread reads the file, `take_read` turns its result into a preview with
 * preselected items, `start_import` moves the picked ones into `adding`, and `add_slice` writes
 * them to the vault in short slices until `finish_import` leaves a report. `sheet` advances this
 * work first, then picks the stage to draw by what is set: the report, else the preview, else the
 * file field. The settings section opens this sheet or the duplicates sheet.
 */
#include "desktop/ui/import_screens/import_sheet.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/detail_rows/detail_rows.hpp"
#include "desktop/ui/duplicates/duplicate_sets.hpp"
#include "desktop/ui/files/path_field.hpp"
#include "desktop/ui/import_screens/import_state.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "owner/flows/task.hpp"
#include "owner/model/desktop_model.hpp"
#include "vault/dedup/groups.hpp"
#include "vault/importers/read_file.hpp"

namespace tovrel::desktop::ui::import {

// A read in flight on its own thread.
class ReadTask {
 public:
  explicit ReadTask(owner_check::TaskReceiver<ReadOutcome> receiver) : receiver_(std::move(receiver)) {}
  owner_check::TaskReceiver<ReadOutcome>::Poll poll() { return receiver_.poll(); }

 private:
  owner_check::TaskReceiver<ReadOutcome> receiver_;
};

// Ends a run at any stage. `path_text` is left alone, so Back returns to a field that still holds
// the typed path, and `start_read` can call this before it uses that path. Dropping `reading`
// abandons a read in flight: its result is not picked up, because `take_read` looks nowhere else.
void ImportState::forget() {
  chosen.clear();
  already.clear();
  file_path.reset();
  real_path.reset();
  preview.reset();
  read_error.reset();
  report.reset();
  reading.reset();
  adding.reset();
}

namespace {

using tovrel::import::ImportItem;
using tovrel::import::SourceGroup;

constexpr float kNarrow = 540;
constexpr float kWide = 600;
constexpr ImU32 kWarning = kit::rgb(0xA65200);

ImportState& state(AppHost& app) { return app.ui_state().imports; }

std::string credentials(std::size_t n) { return n == 1 ? std::string("1 credential") : fmt::format("{} credentials", n); }

// Returns a view into `s`, so it is valid as long as that text is. For "  ab " the first kept
// index is 2 and the last is 3, giving length 3 - 2 + 1 = 2. Blank text returns early, as it has
// no such index.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The key by which titles are compared, so both sides must pass through it: " Mail Login " and
// "mail login" match. Only ASCII letters are folded; accented capitals stay distinct from their
// small forms.
std::string lower_trimmed(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


// Decides the starting state of an item's toggle. The user can still switch on an importable item
// that this leaves off, such as an archived one or one whose title is already in the vault.
bool preselected(const ImportItem& item, bool already) {
  const bool group = item.group == SourceGroup::ApiCredential || item.group == SourceGroup::Database ||
                     item.group == SourceGroup::Server || item.group == SourceGroup::SshKey;
  return item.imported() && !already && !item.archived && group;
}

kit::Response button(std::string_view label, kit::ButtonRole role, bool enabled = true) {
  if (!enabled) ImGui::BeginDisabled();
  kit::Response r = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
  if (!enabled) ImGui::EndDisabled();
  return r;
}

// ---- reading ----

std::filesystem::path expanded(std::string_view typed) {
  const std::string_view t = trim(typed);
  if (t.starts_with("~/")) {
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / std::string(t.substr(2));
  }
  return std::filesystem::path(std::string(t));
}

// What the path names now: the report deletes this file, not whatever a link names later.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  char buffer[PATH_MAX];
  // Fails when some part of the path no longer exists or cannot be searched; `delete_export` then
  // falls back to the path as read.
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::filesystem::path(buffer);
}

void start_read(AppHost& app) {
  ImportState& s = state(app);
  s.forget();
  std::filesystem::path path = expanded(s.path_text);
  s.reading = std::make_shared<ReadTask>(owner_check::spawn<ReadOutcome>(
      [path]() {
        ReadOutcome out{tovrel::import::read_file(path.string()), path, std::nullopt};
        // Resolved right after a successful read, to keep short the time in which a link could be
        // pointed elsewhere.
        if (out.preview) out.real_path = resolved(path);
        return out;
      },
      app.any_thread_waker()));
}

// The vault's items by lower-cased, trimmed title; a failed list leaves one search per title.
std::set<std::string> titles_in_vault(AppHost& app, const tovrel::import::ImportPreview& preview) {
  std::set<std::string> out;
  if (auto all = app.session().search(""); all) {
    for (const auto& s : *all) out.insert(lower_trimmed(s.name));
    return out;
  }
  std::set<std::string> asked;
  for (const auto& item : preview.items) {
    if (!item.imported()) continue;
    const std::string t = lower_trimmed(item.title);
    // Titles that repeat in the export are searched for once.
    if (!asked.insert(t).second) continue;
    if (auto found = app.session().search(t); found) {
      for (const auto& s : *found) {
        // A search may return names that merely resemble the title, so only an equal key counts.
        // If the search itself fails, the title is treated as not in the vault.
        if (lower_trimmed(s.name) == t) out.insert(t);
      }
    }
  }
  return out;
}

// Called every frame; does nothing without a read or while one is still waiting. Otherwise it ends
// the read and sets either `read_error` or the preview.
void take_read(AppHost& app) {
  ImportState& s = state(app);
  if (!s.reading) return;
  auto polled = s.reading->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  s.reading.reset();
  auto* outcome = std::get_if<ReadOutcome>(&polled);
  // Neither waiting nor an outcome: the task ended without a result, which is shown as a failed
  // read.
  if (!outcome) {
    s.read_error = "Tovrel cannot read the file. Check the path.";
    return;
  }
  if (!outcome->preview) {
    s.read_error = outcome->preview.error().message();
    return;
  }
  // Compares with titles in the vault only; two items in the export with the same title do not
  // mark each other.
  const std::set<std::string> titles = titles_in_vault(app, *outcome->preview);
  s.already.clear();
  s.chosen.clear();
  for (const auto& item : outcome->preview->items) {
    const bool here = item.imported() && titles.contains(lower_trimmed(item.title));
    // `already` and `chosen` run parallel to the preview's items, one entry per item, skipped ones
    // included. `item_row` and `start_import` index them by item position, so the three must
    // change together.
    s.already.push_back(here);
    s.chosen.push_back(preselected(item, here));
  }
  s.file_path = outcome->path;
  s.real_path = outcome->real_path;
  // Comes last because the loop above still reads the items from the outcome.
  s.preview = std::move(*outcome->preview);
}

// ---- adding ----

void start_import(AppHost& app) {
  ImportState& s = state(app);
  if (!s.preview) return;
  Adding adding;
  // Takes the preview out of the state before its items are moved from, so no later frame can draw
  // emptied items.
  auto preview = std::exchange(s.preview, std::nullopt);
  const auto chosen = std::exchange(s.chosen, {});
  s.already.clear();
  for (std::size_t i = 0; i < preview->items.size(); ++i) {
    if (i < chosen.size() && chosen[i] && preview->items[i].imported()) adding.items.push_back(std::move(preview->items[i]));
  }
  // The paths travel with the report, as its stage offers to delete the file after the preview is
  // gone.
  adding.report.file_path = std::exchange(s.file_path, std::nullopt);
  adding.report.real_path = std::exchange(s.real_path, std::nullopt);
  s.adding = std::move(adding);
  // The items not chosen go here, wiping their secrets.
}

void finish_import(AppHost& app) {
  ImportState& s = state(app);
  // The report lives inside `adding`, so it has to be moved out before the reset below destroys
  // it.
  Report report = std::move(s.adding->report);
  s.adding.reset();  // the added items' secrets are wiped as they go
  if (report.imported > 0) {
    // Looks through the whole vault, so older items can count too. A failure at either level reads
    // as no duplicates and merely hides that part of the report.
    auto groups = app.session().with_vault([](vault::Vault& v) { return vault::dedup::duplicate_groups(v); });
    report.duplicates_found = groups && *groups && !(*groups)->empty();
  }
  app.set_ok(fmt::format("Imported {}.", credentials(report.imported)));
  s.report = std::move(report);
}

// Adds items until the slice's time is up; the next frame goes on.
void add_slice(AppHost& app) {
  ImportState& s = state(app);
  if (!s.adding) return;
  Adding& a = *s.adding;
  const auto until = std::chrono::steady_clock::now() + kAddSlice;
  // The clock is checked between items, so one slow write can overrun the slice, but no item is
  // left half done.
  while (a.next < a.items.size() && std::chrono::steady_clock::now() < until) {
    // `next` advances before the attempt: an item that fails is listed as a problem and not tried
    // again. Taking the item out also lets it go at the end of this pass.
    ImportItem item = std::move(a.items[a.next++]);
    auto* draft = std::get_if<tovrel::import::ImportDraft>(&item.outcome);
    if (!draft) continue;
    // Only the draft inside `outcome` is moved from; `item.title` stays usable for the messages
    // below.
    auto added = app.session().add_imported(std::move(*draft).into_vault_draft());
    if (!added) {
      a.report.problems.emplace_back(item.title, added.error().message);
      continue;
    }
    // Counted before archiving, so an item that was added but not archived appears in both places.
    // Of three items, one refused and one not archived give "Imported 2 credentials." and two
    // problems.
    ++a.report.imported;
    if (item.archived) {
      if (auto archived = app.session().archive(added->id); !archived) {
        a.report.problems.emplace_back(item.title, fmt::format("Imported, but not archived: {}", archived.error().message));
      }
    }
  }
  if (a.next >= a.items.size()) {
    finish_import(app);
  } else {
    // Asks for another frame, as the rest of the items wait for the next call.
    app.repaint();
  }
}

// ---- the three stages ----

bool file_stage(AppHost& app) {
  ImportState& s = state(app);
  if (auto dropped = kit::dropped_file()) {
    // The field shows the dropped path, not what its edit state held; nothing is read yet.
    kit::forget_text_field("import-path");
    s.path_text = dropped->string();
  }
  const bool reading = s.reading != nullptr;
  const bool can = !trim(s.path_text).empty() && !reading;
  bool read = false, cancel = false;
  const bool escaped = kit::sheet("import", kNarrow, [&] {
    kit::sheet_title("Import from 1Password",
                     std::string_view("Tovrel reads the export file and shows what it finds. Nothing goes into the vault "
                                      "until you click Import."));
    kit::section(std::nullopt,
                 std::string_view("In 1Password 8, choose File > Export, select the account, and choose 1PUX. 1PUX keeps "
                                  "API credentials, SSH keys, databases, and servers. CSV has logins and passwords only. "
                                  "You can also drop the file on this window."),
                 [&](kit::Section& sec) {
                   sec.field("Export file", [&] {
                     files::Waker waker{app.any_thread_waker(),
                                        [&app](std::chrono::nanoseconds d) { app.repaint_after(d); }};
                     kit::Response r = files::path_input(waker, app.file_picker(), s.path_text, "import-path",
                                                         "~/Downloads/1PasswordExport.1pux", files::PanelKind::PickExport);
                     // Asks about the item drawn last, so it must directly follow the path field.
                     // Enter does nothing while a read is running.
                     if (ImGui::IsItemDeactivated() && kit::key_pressed(kit::Key::Enter)) read = !reading;
                     return r;
                   });
                 });
    if (s.read_error) {
      kit::described_paragraph(*s.read_error, kit::Type::PlainSmall, kRed);
      kit::space(8);
    }
    kit::sheet_buttons({}, [&] {
      const kit::Response r = button("Read", kit::ButtonRole::Primary, can);
      if (r.hovered) kit::set_tooltip("Ctrl+S");
      // Keeps an Enter noted earlier in this frame, which a plain assignment would overwrite.
      read = read || r.clicked;
      cancel = button("Cancel", kit::ButtonRole::Secondary).clicked;
    });
  });
  // The shortcut obeys the same condition as the Read button, and is asked only if nothing else
  // has started a read this frame.
  if (!read && can && save_pressed(app)) read = true;
  if (read) start_read(app);
  else if (cancel) close_sheet(app);
  return escaped;
}

void item_row(ImportState& s, std::size_t i, bool from_csv) {
  const ImportItem& item = s.preview->items[i];
  const std::string origin = !item.vault.empty() ? item.vault : from_csv ? "CSV export" : "1PUX export";
  const std::string_view kind = item.draft() ? owner::model::category_label(item.draft()->kind) : std::string_view("Not imported");
  // An item from vault "Work" with source "Login" reads "Work · Login → " and then its category.
  // Without a source, or from CSV, the middle part is dropped; without a vault, the export's kind
  // stands first.
  const std::string line = !from_csv && !item.source.empty() ? fmt::format("{} · {} → {}", origin, item.source, kind)
                                                             : fmt::format("{} · {}", origin, kind);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = kit::available_width();
  // The text stops 48 short of the right edge. The toggle starts 36 from that edge, which leaves a
  // gap of 12.
  kit::with_width(width - 48, [&] {
    kit::label_cut(kit::text(item.title, kit::Type::Body).color(kit::colour::text), width - 48);
    kit::label_cut(kit::text(line, kit::Type::PlainSmall).color(kit::colour::secondary), width - 48);
    if (i < s.already.size() && s.already[i]) kit::tag("Already in the vault", kit::Tone::Warn);
    if (const auto* skipped = item.skipped()) kit::described_paragraph(skipped->reason, kit::Type::PlainSmall, kit::colour::secondary);
    for (const auto& remark : item.remarks) kit::described_paragraph(remark, kit::Type::PlainSmall, kWarning);
  });
  // The text is drawn first because its height varies with tags and remarks. The cursor then jumps
  // back up for the toggle and returns here, so the next row starts below the text.
  const ImVec2 end = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x + width - 36, at.y + 4));
  bool on = s.chosen[i];
  // Titles can repeat within an export, so the index tells the toggles apart.
  ImGui::PushID(static_cast<int>(i));
  if (!item.imported()) ImGui::BeginDisabled();
  kit::toggle(on, item.title);
  if (!item.imported()) ImGui::EndDisabled();
  ImGui::PopID();
  // The toggle works on a copy, written back for importable items only, so a skipped item cannot
  // become chosen here.
  if (item.imported()) s.chosen[i] = on;
  ImGui::SetCursorScreenPos(end);
}

bool preview_stage(AppHost& app) {
  ImportState& s = state(app);
  const auto& items = s.preview->items;
  const bool busy = s.adding.has_value();
  std::size_t importable = 0;
  for (const auto& item : items) importable += item.imported() ? 1 : 0;
  std::size_t chosen = 0;
  for (bool c : s.chosen) chosen += c ? 1 : 0;
  const std::string count = items.size() == 1 ? std::string("1 item") : fmt::format("{} items", items.size());
  const std::string subtitle = fmt::format(
      "{} in the {}. Tovrel can import {}. Tovrel is for the credentials that agents use, so API credentials, SSH keys, "
      "databases, and servers are selected. Logins, passwords, notes, cards, and identities are not. Agents get no access.",
      count, s.preview->from_csv ? "CSV export" : "1PUX export", importable);
  // Clicks are collected and acted on after drawing. `items` refers into the preview, which
  // `start_import` and `forget` both take away, so acting inside the callbacks would leave the
  // rest of the frame reading destroyed items.
  bool all = false, none = false, go = false, cancel = false, back = false;
  const bool escaped = kit::sheet("import", kWide, [&] {
    kit::sheet_title("Import from 1Password", std::string_view(subtitle));
    kit::sheet_body([&] {
      if (items.empty()) {
        kit::described_paragraph("The export has no items.", kit::Type::PlainSmall, kit::colour::secondary);
        // Leaves the body only; the buttons are still drawn, with Import disabled because nothing
        // is chosen.
        return;
      }
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& sec) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) sec.separator();
          sec.row([&] { item_row(s, i, s.preview->from_csv); });
        }
      });
      kit::space(20);
    });
    kit::sheet_buttons(
        [&] {
          all = button("Select all", kit::ButtonRole::Secondary, !busy).clicked;
          none = button("Select none", kit::ButtonRole::Secondary, !busy).clicked;
        },
        [&] {
          const kit::Response r = button(fmt::format("Import {}", credentials(chosen)), kit::ButtonRole::Primary,
                                         chosen > 0 && !busy);
          if (r.hovered) kit::set_tooltip("Ctrl+S");
          go = r.clicked;
          cancel = button("Cancel", kit::ButtonRole::Secondary).clicked;
          back = button("Back", kit::ButtonRole::Secondary, !busy).clicked;
        });
  });
  if (!go && chosen > 0 && !busy && save_pressed(app)) go = true;
  if (all) {
    // Selects every importable item, including the archived ones and those already in the vault
    // that `preselected` leaves off.
    for (std::size_t i = 0; i < items.size(); ++i) s.chosen[i] = items[i].imported();
  } else if (none) {
    s.chosen.assign(items.size(), false);
  } else if (go) {
    start_import(app);
  } else if (cancel) {
    close_sheet(app);
  } else if (back) {
    s.forget();
  }
  return escaped;
}

// Both errno values for a refused deletion, EACCES and EPERM, lead to the same advice.
std::string delete_failure(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "The file is already gone.";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return "Tovrel may not delete the file. Delete it in Files.";
  }
  return "Tovrel could not delete the file. Delete it in Files.";
}

void delete_export(Report& r) {
  // `unlink` removes a symbolic link itself, not the file it names, so the resolved path is
  // preferred: the typed path could leave the secrets behind.
  const std::optional<std::filesystem::path>& target = r.real_path ? r.real_path : r.file_path;
  if (!target) return;
  std::error_code ec;
  if (::unlink(target->c_str()) == 0) {
    r.delete_outcome = Deleted{};
    return;
  }
  // errno is read straight after the failed call, before another call can change it. The generic
  // category lets it compare with `std::errc` values.
  ec = std::error_code(errno, std::generic_category());
  r.delete_outcome = delete_failure(ec);
}

bool report_stage(AppHost& app) {
  Report& r = *state(app).report;
  bool done = false, duplicates = false, remove = false;
  const bool escaped = kit::sheet("import", kNarrow, [&] {
    kit::sheet_title("Import finished", std::nullopt);
    kit::sheet_body([&] {
      const bool clean = r.problems.empty();
      kit::notice(clean ? kit::Tone::Good : kit::Tone::Warn, fmt::format("Imported {}.", credentials(r.imported)),
                  std::string_view("The export file holds your secrets in plain text. Delete it when you do not need it."),
                  [] {});
      if (!r.problems.empty()) {
        detail_rows::group_label("Problems", std::nullopt);
        kit::section(std::nullopt, std::nullopt, [&](kit::Section& sec) {
          for (std::size_t i = 0; i < r.problems.size(); ++i) {
            if (i > 0) sec.separator();
            sec.row([&] {
              kit::described_paragraph(r.problems[i].first, kit::Type::Body, kit::colour::text);
              kit::described_paragraph(r.problems[i].second, kit::Type::PlainSmall, kRed);
            });
          }
        });
        kit::space(20);
      }
      if (r.duplicates_found) {
        detail_rows::group_label("Duplicates", std::nullopt);
        kit::section(std::nullopt,
                     std::string_view("Some items look like the same account. Merge keeps one item and archives the others."),
                     [&](kit::Section& sec) {
                       sec.row([&] { duplicates = button("Find Duplicates\u2026", kit::ButtonRole::Secondary).clicked; });
                     });
        kit::space(20);
      }
      if (r.file_path) {
        detail_rows::group_label("The export file", std::nullopt);
        kit::section(std::nullopt,
                     std::string_view("On an SSD, a deletion is not a secure wipe: the data can stay on the disk until the "
                                      "disk reuses the space. Disk encryption keeps it encrypted. If the file is also in the "
                                      "Trash or in a backup, delete it there too."),
                     [&](kit::Section& sec) {
                       sec.labeled("File", kit::text(r.file_path->string(), kit::Type::PlainSmall).monospace().color(
                                               kit::colour::secondary));
                       sec.separator();
                       sec.row([&] {
                         // Once the file is deleted, the row returns before the button, so it
                         // cannot be asked for twice. After a failure, the reason and the button
                         // are both shown, and the deletion can be tried again.
                         if (std::holds_alternative<Deleted>(r.delete_outcome)) {
                           kit::described_paragraph("The export file is deleted.", kit::Type::PlainSmall, kGreen);
                           return;
                         }
                         if (const auto* failed = std::get_if<std::string>(&r.delete_outcome)) {
                           kit::described_paragraph(*failed, kit::Type::PlainSmall, kRed);
                         }
                         remove = button("Delete the export file", kit::ButtonRole::Secondary).clicked;
                       });
                     });
        kit::space(20);
      }
    });
    kit::sheet_buttons({}, [&] { done = button("Done", kit::ButtonRole::Primary).clicked; });
  });
  // Deleting keeps the sheet open; the next frame shows the outcome.
  if (remove) {
    delete_export(r);
  } else if (duplicates) {
    // Starts from an empty state and refreshes, so the list includes the items just imported.
    app.ui_state().duplicates = {};
    app.ui_state().duplicates.refresh(app.session());
    app.ui_state().sheet = sheets::Duplicates{};  // the report stays for the duplicates sheet's Done
  } else if (done) {
    close_sheet(app);
  }
  return escaped;
}

}  // namespace

bool sheet(AppHost& app) {
  // Both steps run before a stage is picked, so a read or an import that finishes now shows its
  // preview or report in this same frame.
  take_read(app);
  add_slice(app);
  ImportState& s = state(app);
  if (s.report) return report_stage(app);
  if (s.preview) return preview_stage(app);
  return file_stage(app);
}

void section(AppHost& app) {
  bool import = false, duplicates = false;
  namespace rows = settings::rows;
  const auto body = [](std::string_view t) { return kit::text(t, kit::Type::Body).color(kit::colour::text); };
  const auto grey = [](std::string_view t) { return kit::text(t, kit::Type::Body).color(kit::colour::secondary); };
  rows::group("Import", [&](rows::Group& g) {
    g.row([&] {
      rows::one_line_widget(body("1Password"), grey("1PUX or CSV export file"), [&] {
        const kit::Response r = button("Import\u2026", kit::ButtonRole::Secondary);
        if (r.hovered) {
          kit::set_tooltip("Tovrel reads a 1Password export and shows each item before it adds anything. Agents get no "
                            "access to imported credentials.");
        }
        import = r.clicked;
      });
    });
    g.separator();
    g.row([&] {
      rows::one_line_widget(body("Duplicates"), grey("Same account twice"), [&] {
        const kit::Response r = button("Find Duplicates\u2026", kit::ButtonRole::Secondary);
        if (r.hovered) {
          kit::set_tooltip("Tovrel lists the items with the same website and username, or the same secret values. Merge "
                            "keeps one item and archives the others.");
        }
        duplicates = r.clicked;
      });
    });
  });
  if (import) {
    // Drops what an earlier run left. A leftover report would otherwise come before the file stage
    // in `sheet`.
    state(app).forget();
    open_sheet(app, sheets::Import{});
  } else if (duplicates) {
    // A report kept from an earlier import would still be there for the duplicates sheet's Done,
    // so it is dropped when the sheet is opened from settings.
    state(app).forget();
    open_sheet(app, sheets::Duplicates{});
    app.ui_state().duplicates = {};
    app.ui_state().duplicates.refresh(app.session());
  }
}

}  // namespace tovrel::desktop::ui::import
