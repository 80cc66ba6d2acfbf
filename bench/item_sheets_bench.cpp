// The credential sheets headless through the real app on a vault in a temporary HOME:
// - the paste sheet over 64 KiB of dotenv text (200 keys), its steady frame against the same
//   masked rows drawn by the kit from prepared data (goal: within 1.3 times), and the frame
//   after the paste (goal: within 16 ms);
// - an import of 10,000 credentials from a CSV export, from pressing Import to the report,
//   against bare inserts of the same rows in as many transactions (goal: within 2 times),
//   with the longest frame while it runs (goal: at most 50 ms);
// - the move sheet of one credential over 500 folders (goal: a frame within 4 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/floor.hpp"
#include "bench/screen_floor.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"
#include "desktop/ui/new_credential/paste_field.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;
using bench::check;
using Clock = std::chrono::steady_clock;
namespace ui = desktop::ui;


struct UnlockedApp {
  tovrel::testing::DesktopHarness h;
  sql::Connection* conn = nullptr;

  UnlockedApp() {
    conn = tovrel::testing::open_new_vault(h, "Personal");
    check(conn != nullptr, "open the vault");
    h.ui_frames(2);
    // The window's OpenGL 3 renderer draws long lists in pieces; the headless one says so too.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the paste sheet ----

// 200 dotenv keys of about 320 bytes each: 64 KiB.
std::string dotenv() {
  std::string text;
  for (int n = 0; n < 200; ++n) {
    text += fmt::format("SERVICE_{:03}_API_KEY=sk_live_{}{}\n", n, std::string(280, static_cast<char>('a' + n % 26)), n);
  }
  return text;
}

bool paste_into_sheet(UnlockedApp& a, std::string_view text) {
  ui::open_sheet(a.h.app(), ui::sheets::NewCredential{});
  a.h.ui_frames(4);  // the field takes the focus once the sheet is up
  if (!ui::kit::has_focus(ui::kit::secret_field_id("add-custom"))) {
    if (!a.h.press("Paste a credential")) return false;
    a.h.ui_frames(2);
  }
  a.h.events().push(ui::kit::InputEvent::paste(text));
  return true;
}

void BM_PasteSheet(benchmark::State& state) {
  UnlockedApp a;
  const std::string text = dotenv();
  double after_paste = 0, next = 0;
  int pastes = 0;
  for (int n = 0; n < 5; ++n) {
    if (!paste_into_sheet(a, text)) {
      state.SkipWithError("the paste field is not reachable");
      return;
    }
    const auto t0 = Clock::now();
    a.h.ui_frame();
    const auto t1 = Clock::now();
    a.h.ui_frame();
    const auto t2 = Clock::now();
    after_paste = std::max(after_paste, seconds(t1 - t0));
    next = std::max(next, seconds(t2 - t1));
    ++pastes;
    if (n + 1 < 5) ui::close_sheet(a.h.app());
  }
  a.h.ui_frames(2);
  const auto& bytes = a.h.app().ui_state().item_forms.add_secrets.custom_value.bytes();
  const std::string_view pasted = ui::kit::secret_field_text(bytes);
  const auto lines = ui::new_credential::masked_paste(a.h.app().ui_state().paste.found(pasted));
  if (lines.size() != 200) {
    state.SkipWithError(fmt::format("the sheet found {} keys", lines.size()).c_str());
    return;
  }
  ui::kit::testing::HeadlessUi kit_ui;
  const auto rows = [&] {
    for (const auto& line : lines) ui::kit::label(ui::kit::text(line, ui::kit::Type::Plain));
  };
  bench::against_floor(state, 1.3, [&] { a.h.ui_frame(); }, [&] { kit_ui.frame(rows); });
  state.counters["after_paste_ms"] = after_paste * 1e3;
  state.counters["next_frame_ms"] = next * 1e3;
  state.counters["frame_goal_ms"] = 16;
}
BENCHMARK(BM_PasteSheet)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- import ----

constexpr int kImported = 10'000;

std::string csv_export() {
  std::string csv = "Title,Username,Password,URL,Notes\n";
  for (int n = 0; n < kImported; ++n) {
    csv += fmt::format("Service {0},user{0}@example.com,pw-{0}-Xq9v,https://service{0}.example/login,team {1}\n", n, n % 37);
  }
  return csv;
}

// The rows of one imported login, as bare statements in one transaction.
struct ItemFloor {
  sql::Statement item, field, event;
  explicit ItemFloor(sql::Connection& c)
      : item(bench::floor_statement(c, "INSERT INTO item (title, kind, notes, revision) VALUES (?1, 'login', ?2, 1)")),
        field(bench::floor_statement(c, "INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)")),
        event(bench::floor_statement(c, "INSERT INTO item_event (item_id, at, kind, detail) VALUES (?1, 1700000000, 'created', '')")) {}

  void add(sql::Connection& c, int n) {
    check(c.exec("BEGIN IMMEDIATE").has_value(), "begin");
    item.bind(1, fmt::format("Floor {}", n)).bind(2, fmt::format("team {}", n % 37));
    bench::floor_run(item);
    const std::int64_t id = c.last_insert_rowid();
    const std::string values[] = {fmt::format("user{}@example.com", n), fmt::format("pw-{}-Xq9v", n),
                                  fmt::format("https://service{}.example/login", n)};
    const char* names[] = {"username", "password", "website"};
    for (int f = 0; f < 3; ++f) {
      field.bind(1, id).bind(2, std::int64_t{f}).bind(3, names[f]).bind(4, values[f]).bind(5, f == 1);
      bench::floor_run(field);
    }
    event.bind(1, id);
    bench::floor_run(event);
    check(c.exec("COMMIT").has_value(), "commit");
  }
};

void BM_Import10000(benchmark::State& state) {
  for (auto _ : state) {
    UnlockedApp a;
    const auto path = a.h.home() / "export.csv";
    std::ofstream(path) << csv_export();
    auto& s = a.h.app().ui_state().imports;
    s.path_text = path.string();
    ui::open_sheet(a.h.app(), ui::sheets::Import{});
    a.h.ui_frames(2);
    check(a.h.press("Read"), "no Read button");
    check(a.h.frames_until([&] {
      a.h.ui_frame();
      return !s.reading;
    }), "the read did not end");
    a.h.ui_frames(1);
    if (!s.preview || s.preview->items.size() != kImported) {
      state.SkipWithError(s.read_error.value_or("the preview is not 10,000 credentials").c_str());
      return;
    }
    s.chosen.assign(s.chosen.size(), true);
    a.h.ui_frames(1);
    check(a.h.press(fmt::format("Import {} credentials", kImported)), "no Import button");
    double longest = 0;
    int frames = 0;
    const auto start = Clock::now();
    while (!s.report) {
      const auto f0 = Clock::now();
      a.h.ui_frame();
      longest = std::max(longest, seconds(Clock::now() - f0));
      ++frames;
    }
    const double imported = seconds(Clock::now() - start);
    if (s.report->imported != kImported) {
      state.SkipWithError(fmt::format("imported {}", s.report->imported).c_str());
      return;
    }
    ItemFloor floor(*a.conn);
    const auto f0 = Clock::now();
    for (int n = 0; n < kImported; ++n) floor.add(*a.conn, n);
    const double bare = seconds(Clock::now() - f0);
    state.SetIterationTime(imported);
    bench::report(state, 2.0, imported, bare, 1);
    state.counters["longest_frame_ms"] = longest * 1e3;
    state.counters["frames"] = frames;
    state.counters["frame_gap_goal_ms"] = 50;
  }
}
BENCHMARK(BM_Import10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the move sheet ----

void BM_MoveSheet500Folders(benchmark::State& state) {
  UnlockedApp a;
  std::int64_t item = 0;
  a.h.app().session().with_vault([&](vault::Vault& v) {
    std::vector<std::string> tops;
    for (int f = 0; f < 500; ++f) {
      // Fifty top folders with nine subfolders each.
      const bool top = f % 10 == 0;
      auto made = v.create_folder(top ? std::nullopt : std::optional<std::string>(tops.back()), fmt::format("Folder {}", f));
      check(made.has_value(), "folder");
      if (top) tops.push_back(made->uuid);
    }
    vault::ItemDraft d;
    d.title = "Mail";
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::testing::field("username", "me", false));
    d.fields.push_back(vault::testing::field("password", "pw"));
    auto added = v.add_in_folder(std::move(d), tops[7]);
    if (!added) throw std::runtime_error("add: " + added.error().to_string());
    item = added->id;
  });
  a.h.app().selected_item() = std::to_string(item);
  a.h.ui_frames(2);
  ui::folders::open_move(a.h.app(), static_cast<std::uint64_t>(item));
  a.h.ui_frames(3);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    a.h.ui_frame();
    state.SetIterationTime(seconds(Clock::now() - t0));
  }
  state.counters["frame_goal_ms"] = 4;
}
BENCHMARK(BM_MoveSheet500Folders)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
