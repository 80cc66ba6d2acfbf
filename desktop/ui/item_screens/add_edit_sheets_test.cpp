// The add and edit sheets driven through the real app on a real vault in a temporary HOME:
// widgets are found and pressed through the accessibility list, changes from elsewhere
// reach the vault through the owner session between frames, and after every way out the
// freed blocks, the toolkit's edit state and the form slots are searched for what was typed.
#include "desktop/ui/item_screens/add_edit_sheets.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "desktop/ui/item_screens/item_form.hpp"
#include "desktop/ui/item_screens/list_model.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/otp/otp_form_field.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/freed_marker.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using kit::Key;
using owner::model::DetailDraft;
using owner::model::ItemDraft;
using owner::owner_store::SecretForm;

using tovrel::testing::kPassphrase;
// A distinctive marker, so that a match in memory comes from the typing and not from chance.
constexpr std::string_view kSecret = "sk_live_QUOKKA4f9b2c7d1e";
// RFC 6238's seed "12345678901234567890" in base32.
constexpr std::string_view kSetupKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Carries the same key as `kSetupKey`, wrapped in the link form that a plain detail must recognise
// and hide.
constexpr std::string_view kOtpUri = "otpauth://totp/Shop:me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Shop";

// An unlocked vault in the harness's HOME, the window drawn once.
struct Window {
  tovrel::testing::DesktopHarness h;
  // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be used
  // in a constructor. A failure here therefore shows up again in the test that follows.
  Window() {
    EXPECT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
    EXPECT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
    h.ui_frames(2);
  }
  DesktopApp& app() { return h.app(); }
  UiState& ui() { return h.app().ui_state(); }
  ItemForms& forms() { return ui().item_forms; }
  // Focuses the field labelled `label`, then types `text` into it.
  void type_into(std::string_view label, std::string_view text) {
    // The press gives the focus, and the frames after it let the field take it before the text
    // arrives. A failed ASSERT leaves this helper only; the calling test runs on.
    ASSERT_TRUE(h.press(label)) << label;
    h.ui_frames(2);
    h.events().type(text);
    h.ui_frames(2);
  }
  // Key down and key up get a frame each, so every round is a fresh press: `erase(4)` makes eight
  // single frames and then the closing two. It deletes backwards from where typing left the
  // cursor.
  void erase(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      h.events().push(kit::InputEvent::key_event(Key::Backspace, true));
      h.ui_frame();
      h.events().push(kit::InputEvent::key_event(Key::Backspace, false));
      h.ui_frame();
    }
    h.ui_frames(2);
  }
  // The frames after the press let the app act on it and draw the result. The return value tells
  // whether the label was found, so callers assert on it.
  bool press(std::string_view label) {
    const bool found = h.press(label);
    h.ui_frames(2);
    return found;
  }
  // Stores the credential through the session without the form, giving the edit tests a starting
  // point. The draft's default category is the API key kind; 0 is returned when the save fails.
  std::int64_t add_api_key(std::string_view name, std::string_view token) {
    ItemDraft d;
    d.name = std::string(name);
    SecretForm f;
    f.token = SecretText(token);
    auto added = app().session().add_in_folder(d, f, std::nullopt);
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    return added ? added->id : 0;
  }
  // The add sheet on the custom kind, with one custom detail added.
  void open_custom_with_a_detail() {
    open_add(app());
    h.ui_frames(2);
    ASSERT_TRUE(press("Custom: Any other secret value"));
    ASSERT_TRUE(press("Add custom detail"));
  }
  bool add_open() { return h.app().ui_state().sheet && std::holds_alternative<sheets::AddItem>(*h.app().ui_state().sheet); }
  bool edit_open() {
    return h.app().ui_state().sheet && std::holds_alternative<sheets::EditItem>(*h.app().ui_state().sheet);
  }
};

// Places in the process's writable memory that hold `needle`, apart from `own` (the
// scan's copy). Huge mappings (the address sanitizer's shadow) are skipped.
// Reads memory the sanitizer does not know as allocated, so it is not instrumented.
__attribute__((no_sanitize("address"))) std::size_t count_in(const char* at, const char* end, std::string_view needle,
                                                             const char* own) {
  std::size_t hits = 0;
  // Reads `needle[0]`, so the needle must not be empty. The bound keeps the whole comparison
  // inside the range, and stepping by one byte finds copies at odd addresses too.
  for (const char* p = at; p + needle.size() <= end; ++p) {
    if (*p != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && p[k] == needle[k]) ++k;
    // The test's own buffer is recognised by its address, not by its content.
    if (k == needle.size() && p != own) ++hits;
  }
  return hits;
}

// Walks the process's own memory map, which Linux gives as text with one mapping per line. `own`
// must point at the very buffer the needle views, or that copy is counted as a leak.
std::size_t live_copies(std::string_view needle, const char* own) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t hits = 0;
  while (std::getline(maps, line)) {
    // A line starting "55d0a000-55d0c000 rw-p" gives two hexadecimal bounds 8192 bytes apart, and
    // four permission letters that fill `perms` together with its terminator.
    std::uintptr_t lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // The limit is 2^28 bytes, 256 MiB; a mapping of that size or more is passed over.
    if (hi - lo >= (std::uintptr_t{1} << 28) || line.find("[vvar") != std::string::npos) continue;
    hits += count_in(reinterpret_cast<const char*>(lo), reinterpret_cast<const char*>(hi), needle, own);
  }
  return hits;
}

// The toolkit's text edit state holds `needle` nowhere.
bool edit_state_clean(std::string_view needle) {
  // ImGui keeps the text being edited and a second copy from when editing began. Both are searched
  // over their full capacity and not their length, because old characters can remain past the end
  // of a shortened text.
  const ImGuiInputTextState& s = ImGui::GetCurrentContext()->InputTextState;
  auto holds = [&](const char* data, int size) {
    return data && size > 0 && std::string_view(data, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
  };
  return !holds(s.TextA.Data, s.TextA.Capacity) && !holds(s.InitialTextA.Data, s.InitialTextA.Capacity);
}

TEST(AddSheet, AddsAnApiKeyChosenByItsCardAndLeavesNoTypedSecretBehind) {
  Window w;
  // Started before the secret is typed, so that blocks freed at any point of the add are covered.
  tovrel::testing::FreedMarkerScan scan(kSecret);
  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("API key: A token for an HTTP API"));
  ASSERT_TRUE(w.add_open());
  EXPECT_TRUE(std::get<sheets::AddItem>(*w.ui().sheet).ask_before_discard);
  w.h.ui_frames(2);
  EXPECT_TRUE(w.h.find("Name") && w.h.find("Name")->focused);  // the Name input took the focus by itself
  // Typed without pressing the field first, so it lands in Name only if choosing the card moved
  // the focus there.
  w.h.events().type("Stripe");
  w.h.ui_frames(2);
  EXPECT_EQ(w.app().add_draft().name, "Stripe");
  w.type_into("Token", kSecret);
  EXPECT_EQ(w.forms().add_secrets.token.view(), kSecret);
  ASSERT_TRUE(w.press("Add"));
  EXPECT_EQ(w.app().status_text, "Added Stripe.");
  EXPECT_FALSE(w.ui().sheet);
  EXPECT_TRUE(w.forms().add_secrets.is_blank());
  ASSERT_TRUE(w.app().selected_item());
  const auto id = parse_item_id(*w.app().selected_item());
  ASSERT_TRUE(id);
  // Read back from the vault itself: the status text alone would not prove that the token was
  // stored intact.
  auto stored = w.app().session().with_vault([&](vault::Vault& v) { return v.reveal(static_cast<std::int64_t>(*id), "token"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), kSecret);
  // Two separate places to search: the toolkit's live edit buffers here, and the blocks already
  // given back to the allocator below.
  EXPECT_TRUE(edit_state_clean(kSecret));
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(AddSheet, StartsInTheFolderOfThePlaceAndNamesItInTheStatus) {
  Window w;
  auto keys = w.app().session().with_vault([](vault::Vault& v) -> vault::Result<vault::Folder> {
    // Nested folders, so that the label and the status must show the whole path and not just the
    // last name.
    auto work = v.create_folder(std::nullopt, "Work");
    if (!work) return work;
    return v.create_folder(work->uuid, "Keys");
  });
  // Two layers can fail: the session's access to the vault, and the folder creation inside it.
  ASSERT_TRUE(keys && *keys);
  w.app().place() = CredentialList{(*keys)->uuid};
  open_add(w.app());
  w.h.ui_frames(2);
  EXPECT_EQ(w.forms().add_folder, (*keys)->uuid);
  ASSERT_TRUE(w.press("API key: A token for an HTTP API"));
  EXPECT_TRUE(w.h.find("Folder, Work \u203A Keys"));
  w.type_into("Name", "Stripe");
  w.type_into("Token", kSecret);
  ASSERT_TRUE(w.press("Add"));
  EXPECT_EQ(w.app().status_text, "Added Stripe in Work \u203A Keys.");

  // A place whose folder is gone starts the form without a folder.
  w.app().place() = CredentialList{std::string("0123456789abcdef0123456789abcdef")};
  open_add(w.app());
  // No frame is needed, because `open_add` settles the folder before it returns.
  EXPECT_FALSE(w.forms().add_folder);
}

TEST(AddSheet, TypedSecretsAreWipedOnceTheVaultLocksWithTheSheetOpen) {
  Window w;
  tovrel::testing::FreedMarkerScan scan(kSecret);
  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("Login: A username and a password"));
  w.type_into("Password", kSecret);
  ASSERT_EQ(w.forms().add_secrets.password.view(), kSecret);
  // Ctrl+L locks the vault. The typed password does not raise the discard alert here: the lock
  // closes the sheet without asking.
  w.h.events().tap(Key::L, kit::ctrl_mod);
  w.h.ui_frames(2);
  EXPECT_TRUE(w.app().session().is_locked());
  EXPECT_FALSE(w.ui().sheet);
  EXPECT_TRUE(w.forms().add_secrets.is_blank());
  EXPECT_TRUE(edit_state_clean(kSecret));
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(AddSheet, OnceLockedNoWritableMemoryHoldsWhatWasTypedIntoTheForm) {
  // Built here so that the only copy the test makes is this one buffer.
  char needle[32] = {};
  // Joined at run time from two pieces, so the whole text is not a literal in the program's data.
  // The result is 21 characters plus the terminator, well within the 32 bytes.
  std::snprintf(needle, sizeof needle, "%s%s", "typed_", "WOMBAT7c2e9f41d");
  const std::string_view typed(needle);
  {
    // The window is gone before the needle is, so the view of the typed text stays valid
    // throughout.
    Window w;
    open_add(w.app());
    w.h.ui_frames(2);
    ASSERT_TRUE(w.press("Custom: Any other secret value"));
    w.type_into("Secret value", typed);
    ASSERT_TRUE(w.press("Add custom detail"));
    w.type_into("Name of detail 1", "Recovery");
    // Hidden is switched on before the value is typed, so the value goes straight into a secret
    // slot and never through the plain input.
    ASSERT_TRUE(w.press("Hidden: \"Recovery\""));
    w.type_into("Value of \"Recovery\"", typed);
    ASSERT_EQ(w.forms().add_secrets.custom_value.view(), typed);
    ASSERT_EQ(w.forms().add_secrets.detail_values[0].view(), typed);
    ASSERT_GE(live_copies(typed, needle), 2u);  // the scan sees the two slots while they hold it
    w.h.events().tap(Key::L, kit::ctrl_mod);
    w.h.ui_frames(3);
    ASSERT_TRUE(w.app().session().is_locked());
    // Zero means something only because the same scan found the slots a moment ago.
    EXPECT_EQ(live_copies(typed, needle), 0u);
  }
}

TEST(AddSheet, CancelAsksBeforeDroppingTypedInputButNotForTheKindOrFolderAlone) {
  Window w;
  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("SSH key: A private key for SSH or Git"));
  EXPECT_TRUE(w.h.find("Private key"));
  ASSERT_TRUE(w.h.find("Key passphrase"));
  // `new_form_dirty` ignores the kind, so Cancel closes at once.
  ASSERT_TRUE(w.press("Cancel"));  // only the kind was chosen
  EXPECT_FALSE(w.ui().sheet);

  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("API key: A token for an HTTP API"));
  w.type_into("Token", kSecret);
  ASSERT_TRUE(w.press("Cancel"));
  EXPECT_TRUE(w.ui().discard_pending);
  // The answer removes the alert and leaves both the sheet and the typed token as they were.
  ASSERT_TRUE(w.press("Keep editing"));
  EXPECT_FALSE(w.ui().discard_pending);
  EXPECT_TRUE(w.add_open());
  EXPECT_EQ(w.forms().add_secrets.token.view(), kSecret);

  // Change kind on a dirty form goes through the alert and keeps the folder choice.
  w.forms().add_folder = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(w.press("Change kind"));
  EXPECT_TRUE(w.ui().discard_then_change_kind);
  // The same button that would close the sheet after Cancel leads to the chooser here, because
  // "Change kind" raised the alert.
  ASSERT_TRUE(w.press("Discard"));
  ASSERT_TRUE(w.add_open());
  // False marks the chooser stage, in which a close request does not ask.
  EXPECT_FALSE(std::get<sheets::AddItem>(*w.ui().sheet).ask_before_discard);
  EXPECT_TRUE(w.forms().add_secrets.is_blank());
  EXPECT_EQ(w.forms().add_folder, "0123456789abcdef0123456789abcdef");
  // A chosen folder that is gone shows as missing; the save still asks the vault.
  ASSERT_TRUE(w.press("Custom: Any other secret value"));
  EXPECT_TRUE(w.h.find("Folder, Missing Folder"));
}

TEST(AddSheet, TheOneTimePasswordFieldAddsAndDropsItsDetailAsTheOwnerTypes) {
  Window w;
  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("Login: A username and a password"));
  // The first four characters of a setup key, as they would stand midway through typing: enough to
  // create the detail, too few to be read as a setting.
  w.type_into("One-time password", "GEZD");
  ASSERT_EQ(w.app().add_draft().details.size(), 1u);
  EXPECT_EQ(w.app().add_draft().details[0].label, "One-time password");
  EXPECT_TRUE(w.app().add_draft().details[0].hidden);
  // The typed text is held in the secret slot; the draft, which is ordinary text, must not get a
  // copy.
  EXPECT_TRUE(w.app().add_draft().details[0].value.empty());
  EXPECT_FALSE(w.h.find("Custom details"));  // the code detail is the field's, not the table's
  // The setting is read once per change of the text; the copy it was read from is a wiped buffer.
  EXPECT_TRUE(w.forms().add_hint.valid);
  EXPECT_EQ(w.forms().add_hint.text.view(), "GEZD");
  EXPECT_EQ(w.forms().add_hint.hint, "This one-time password is not a TOTP setting that Tovrel can read.");
  // Emptying the field has to undo all it did. A leftover detail row would make the form count as
  // dirty and raise the alert on Cancel.
  w.erase(4);
  EXPECT_TRUE(w.app().add_draft().details.empty());
  EXPECT_TRUE(w.forms().add_secrets.is_blank());
  EXPECT_TRUE(w.forms().add_hint.text.empty());
}

TEST(AddSheet, AnOtpauthLinkTypedIntoAPlainDetailMovesToItsSlotAndLeavesTheEditStateEmpty) {
  Window w;
  open_add(w.app());
  w.h.ui_frames(2);
  ASSERT_TRUE(w.press("Custom: Any other secret value"));
  ASSERT_TRUE(w.press("Add custom detail"));
  ASSERT_EQ(w.app().add_draft().details.size(), 1u);
  // The detail starts out plain; recognising the link must turn it hidden and move the text
  // without any press by the owner.
  w.type_into("Value of detail 1", kOtpUri);
  const DetailDraft& d = w.app().add_draft().details[0];
  EXPECT_TRUE(d.hidden);
  EXPECT_TRUE(d.value.empty());
  EXPECT_EQ(w.forms().add_secrets.detail_values[0].view(), kOtpUri);
  // The plain input's edit state is purged too, not only the secret input's.
  EXPECT_TRUE(edit_state_clean("secret=GEZD"));
  // The accessibility list is a way out of its own: a masked field must not publish the link as
  // its value either.
  for (const auto& n : kit::access_list()) EXPECT_EQ(n.value.find("otpauth"), std::string::npos) << n.label;
}

TEST(AddSheet, TheFrameThatDrewASetupKeyInAPlainValueIsThrownAwayAndDrawnAgainMasked) {
  Window w;
  w.open_custom_with_a_detail();
  ASSERT_TRUE(w.press("Value of detail 1"));
  // Two spaces put the plain input into editing without looking like a key, which shows that
  // ordinary typing discards no frame.
  w.h.events().type("  ");
  w.h.ui_frames(2);
  ASSERT_TRUE(w.h.discarded().empty());
  ASSERT_EQ(w.h.find("Value of detail 1")->id, kit::text_field_id("add-detail-value-0"));

  w.h.events().type(kOtpUri);
  // Exactly one frame: the one that showed the link has to be dropped and drawn again within this
  // call, before the test looks.
  w.h.ui_frame();
  ASSERT_EQ(w.h.discarded(), std::vector<std::string>{"A setup key is hidden"});
  // The frame rendered in its place drew the masked input.
  const kit::AccessNode* value = w.h.find("Value of detail 1");
  ASSERT_TRUE(value);
  // The id has changed from the plain input's to the secret input's, which proves that a different
  // widget was drawn.
  EXPECT_EQ(value->id, kit::secret_field_id("add-detail-0"));
  EXPECT_TRUE(value->value.empty());
  w.h.ui_frames(3);
  // Still one: once the value is masked, later frames are kept.
  EXPECT_EQ(w.h.discarded().size(), 1u);
}

TEST(AddSheet, HidingAPlainDetailWithItsSwitchPurgesTheValueInputsEditState) {
  Window w;
  w.open_custom_with_a_detail();
  w.type_into("Value of detail 1", "recovery-Q7P2");
  // Checked first, so that a clean result after the switch shows a purge and not a buffer that
  // never held the text.
  ASSERT_FALSE(edit_state_clean("recovery-Q7P2"));  // the value input is being edited
  // An unnamed detail is labelled by its position; a named one is labelled by its name in quotes.
  ASSERT_TRUE(w.press("Hidden: detail 1"));
  EXPECT_TRUE(w.app().add_draft().details[0].hidden);
  EXPECT_EQ(w.forms().add_secrets.detail_values[0].view(), "recovery-Q7P2");
  EXPECT_TRUE(edit_state_clean("recovery-Q7P2"));
}

TEST(EditSheet, AStaleRevisionKeepsTheSheetOpenAndTheDiscardWipesWhatWasTyped) {
  Window w;
  const std::int64_t id = w.add_api_key("Shop key", "tok_first_value_1");
  // `edit_sheet` takes its credential from the selection and closes itself without one, so this
  // comes before the sheet is drawn.
  w.app().selected_item() = std::to_string(id);
  auto details = w.app().session().details(id);
  ASSERT_TRUE(details);
  open_edit(w.app(), *details, false);
  w.h.ui_frames(2);
  ASSERT_TRUE(w.edit_open());
  EXPECT_TRUE(w.h.find("Token"));

  // Saving with nothing changed writes nothing.
  ASSERT_TRUE(w.press("Save"));
  EXPECT_EQ(w.app().status_text, kNoChanges);
  EXPECT_FALSE(w.ui().sheet);

  // Read again, so that the second round starts from the revision the vault holds now.
  details = w.app().session().details(id);
  ASSERT_TRUE(details);
  open_edit(w.app(), *details, false);
  w.h.ui_frames(2);
  tovrel::testing::FreedMarkerScan scan(kSecret);
  w.type_into("Token", kSecret);
  // Another change reaches the credential between frames.
  {
    ItemDraft other = details->to_draft();
    other.notes = "changed elsewhere";
    SecretForm none;
    // Saves with the same revision that the open sheet remembers. This one arrives first and moves
    // the credential on, which leaves the sheet's revision stale.
    ASSERT_TRUE(w.app().session().update(id, static_cast<std::uint64_t>(details->revision), other, none));
  }
  ASSERT_TRUE(w.press("Save"));
  EXPECT_EQ(w.app().status_tone, Tone::Error);
  EXPECT_EQ(w.app().status_text, "The item changed after you opened it. Open the item again.") << w.app().status_text;
  ASSERT_TRUE(w.edit_open());
  // A refused save must not cost the owner what was typed.
  EXPECT_EQ(w.forms().edit_secrets.token.view(), kSecret);
  // The typed token differs from the stored one, so the close request raises the alert instead of
  // closing.
  ASSERT_TRUE(w.press("Cancel"));
  ASSERT_TRUE(w.ui().discard_pending);
  ASSERT_TRUE(w.press("Discard"));
  EXPECT_FALSE(w.ui().sheet);
  EXPECT_TRUE(w.forms().edit_secrets.is_blank());
  EXPECT_TRUE(edit_state_clean(kSecret));
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(EditSheet, SavesTheNewTokenAndClosesThroughTheCloseRoutineWhenTheSelectionGoes) {
  Window w;
  const std::int64_t id = w.add_api_key("Shop key", "tok_first_value_1");
  w.app().selected_item() = std::to_string(id);
  auto details = w.app().session().details(id);
  ASSERT_TRUE(details);
  open_edit(w.app(), *details, false);
  w.h.ui_frames(2);
  w.type_into("Token", "tok_second_value_2");
  ASSERT_TRUE(w.press("Save"));
  EXPECT_EQ(w.app().status_text, "The credential is updated.");
  EXPECT_FALSE(w.ui().sheet);
  auto after = w.app().session().details(id);
  ASSERT_TRUE(after);
  // The form's revision must follow the save, or the next change would be taken for a stale one.
  EXPECT_EQ(w.forms().selected_revision, after->revision);
  auto token = w.app().session().with_vault([&](vault::Vault& v) { return v.reveal(id, "token"); });
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->view(), "tok_second_value_2");

  // The selection vanishes while a secret is typed: the sheet goes and the secret with it.
  open_edit(w.app(), *after, false);
  w.h.ui_frames(2);
  tovrel::testing::FreedMarkerScan scan(kSecret);
  w.type_into("Token", kSecret);
  // Without a selection the sheet leaves by its early exit. There is nothing left to save to, so
  // it closes without the alert, and the wipe must still happen on that path.
  w.app().selected_item().reset();
  w.h.ui_frames(2);
  EXPECT_FALSE(w.ui().sheet);
  EXPECT_TRUE(w.forms().edit_secrets.is_blank());
  EXPECT_TRUE(edit_state_clean(kSecret));
  EXPECT_EQ(scan.hits(), 0u);
}

TEST(OtpForm, CheckFormReadsOnlyTypedOneTimePasswords) {
  // `stored` gives the detail a field that the vault already holds, and `typed` is what stands in
  // its secret slot. An empty `error` means that the form passes.
  struct Case {
    std::string_view label;
    bool hidden;
    std::string_view typed;
    bool stored;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"One-time password", true, "", false, std::nullopt},
      {"One-time password", true, "", true, std::nullopt},  // blank keeps the stored one
      {"One-time password", true, kSetupKey, false, std::nullopt},
      {" One-time password ", true, "not a key!", false,
       "One-time password: This one-time password is not a TOTP setting that Tovrel can read."},
      {"TOTP", true, "otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=1", false,
       "TOTP: Tovrel shows time-based codes (TOTP) only. This one is counter-based (HOTP)."},
      {"Recovery", true, "not a key!", false, std::nullopt},  // not a one-time password label
  };
  for (const Case& c : cases) {
    ItemDraft d;
    d.category = vault::CredentialKind::Login;
    // The label decides whether the value is checked at all: the same unreadable text fails under
    // a one-time password label and passes under "Recovery".
    d.details.push_back(DetailDraft{c.hidden, std::string(c.label), {}, c.stored ? std::optional<std::string>("x_otp") : std::nullopt});
    SecretForm f;
    f.detail_values[0] = SecretText(c.typed);
    const auto got = otp::check_form(d, f);
    if (c.error) {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, *c.error);
    } else {
      EXPECT_FALSE(got) << c.label << ": " << got.value_or("");
    }
  }
}

TEST(OtpForm, SetHiddenMovesTheTrimmedValueAndDropsAStoredKeyWhenMadePlain) {
  Window w;  // the forget routines need the window's toolkit
  // The spaces around the value show that hiding trims it on the way into the slot.
  DetailDraft d{false, "Recovery", "  code-1234  ", std::nullopt};
  SecretText slot;
  set_hidden("add", 0, d, slot, true);
  EXPECT_TRUE(d.hidden);
  EXPECT_TRUE(d.value.empty());
  EXPECT_EQ(slot.view(), "code-1234");
  // Stands for a detail loaded from the vault. Making it plain must cut the link to the stored
  // field, because the value now lives in the draft.
  d.stored_field = "x_recovery";
  set_hidden("add", 0, d, slot, false);
  EXPECT_FALSE(d.hidden);
  EXPECT_EQ(d.value, "code-1234");
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(d.stored_field);
}

TEST(OtpForm, RemovingADetailMovesTheLaterTypedValuesWithTheirRows) {
  Window w;
  ItemDraft d;
  SecretForm f;
  for (std::string_view v : {"first", "second", "third"}) {
    d.details.push_back(DetailDraft{true, std::string(v), {}, std::nullopt});
  }
  // Labels sit in the draft and typed values in the form's slots, paired by index alone. After row
  // 0 goes, "second" is row 0 and must find "value-two" in slot 0; without the shift it would be
  // saved with another row's secret.
  f.detail_values[0] = SecretText("value-one");
  f.detail_values[1] = SecretText("value-two");
  f.detail_values[2] = SecretText("value-three");
  remove_detail("add", d, f, 0);
  ASSERT_EQ(d.details.size(), 2u);
  EXPECT_EQ(d.details[0].label, "second");
  EXPECT_EQ(f.detail_values[0].view(), "value-two");
  EXPECT_EQ(f.detail_values[1].view(), "value-three");
  EXPECT_TRUE(f.detail_values[9].empty());
}

}  // namespace
}  // namespace tovrel::desktop::ui::items
