/*
 * Runs the vault registry against files under a TempDir and against lists built in memory. The
 * file tests go through load, read and save and then look at what is on disk; the others build a
 * Registry with add, or call the free functions, and examine results and errors. Many expectations
 * compare whole messages or a whole saved file, so a change of wording, key order or indentation
 * shows up here. Paths such as "/v/a.db" are not created; they only have to be absolute.
 */
#include "app/registry.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::vaults {
namespace {

using testing::TempDir;
using Kind = RegistryError::Kind;

// The parent folders come first because a file stream does not create them. The content is just
// "x", so a test that sees such a file listed shows that the rebuild does not look inside it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Stream buffer iterators keep white space and line feeds, which the exact comparisons need. A
// file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream closes at the end of the statement, so the next line
// can already load the text.
void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// Keeps the list's order, so comparing the result checks the order of the entries as well.
std::vector<std::string> names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& e : r.vaults) out.push_back(e.name);
  return out;
}

TEST(VaultRegistry, AnEmptyDataDirectoryLoadsAnEmptyListAndWritesNothing) {
  TempDir dir;
  const Loaded loaded = Registry::load(dir.path());
  EXPECT_EQ(loaded.registry.version, 1u);
  EXPECT_TRUE(loaded.registry.vaults.empty());
  EXPECT_FALSE(loaded.note);
  // With no vault found, load leaves no list behind. A vault file that appears later is therefore
  // still picked up by a rebuild.
  EXPECT_FALSE(fs::exists(dir / "vaults.json"));
}

TEST(VaultRegistry, AMissingListIsRebuiltFromTheVaultFilesAndSaved) {
  TempDir dir;
  // "notes.txt" and "c.DB" must be left out: the extension has to be ".db" in lower case. "
  // Work.db" and "Work.db" are two files whose trimmed names are the same.
  for (const char* f : {"vaults/b.db", "vaults/A.db", "vaults/notes.txt", "vaults/c.DB", "vaults/ Work.db",
                        "vaults/Work.db", "vaults/vault.db", "vault.db"}) {
    touch(dir / f);
  }
  // A folder is not a vault file, even when its name ends in ".db".
  fs::create_directories(dir / "vaults" / "d.db");
  const Loaded loaded = Registry::load(dir.path());
  EXPECT_FALSE(loaded.note);
  const Registry& r = loaded.registry;
  // "vault.db" in the data directory comes first as "Personal", then the files of "vaults" in byte
  // order: a space sorts before capitals, and capitals before small letters. So " Work.db" takes
  // "Work", "A.db" follows, "Work.db" has to become "Work 2", and "b.db" and "vault.db" come last.
  EXPECT_EQ(names(r), (std::vector<std::string>{"Personal", "Work", "A", "Work 2", "b", "vault"}));
  ASSERT_TRUE(r.last_used);
  EXPECT_EQ(*r.last_used, r.vaults[0].id);
  EXPECT_EQ(r.vaults[0].path, dir / "vault.db");
  auto again = Registry::read(dir.path());
  ASSERT_TRUE(again && *again);
  // Equality covers the generated ids too, so the ids handed out by load are the ones that a later
  // read finds.
  EXPECT_EQ(**again, r);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "vaults.json").c_str(), &info), 0);
  // Only the owner may read or write the list.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Both files go: without "vaults.json" the next load rebuilds, and without "vault.db" there is
  // no "Personal". The first entry is then " Work.db", listed as "Work", and it becomes the last
  // used one.
  fs::remove(dir / "vault.db");
  fs::remove(dir / "vaults.json");
  const Registry without_personal = Registry::load(dir.path()).registry;
  ASSERT_TRUE(without_personal.last_used);
  EXPECT_EQ(*without_personal.last_used, without_personal.vaults[0].id);
  EXPECT_EQ(without_personal.vaults[0].name, "Work");
}

TEST(VaultRegistry, AListThatCannotBeUsedIsMovedAsideAndRebuilt) {
  TempDir dir;
  touch(dir / "vaults" / "home.db");
  // This is well-formed JSON; the format number alone makes it unusable here.
  write(dir / "vaults.json", R"({"version":2,"vaults":[]})");
  const Loaded first = Registry::load(dir.path());
  ASSERT_TRUE(first.note);
  EXPECT_NE(first.note->find("the vault list has format 2, from a newer Tovrel. This Tovrel reads format 1"),
            std::string::npos);
  EXPECT_NE(first.note->find("made a new list from the vault files in " + dir.path().string()), std::string::npos);
  EXPECT_EQ(names(first.registry), (std::vector<std::string>{"home"}));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("vaults.json.bad-")) aside.push_back(e.path().filename().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  // The file moved aside keeps its content unchanged, so the owner loses nothing through the
  // rebuild.
  EXPECT_EQ(slurp(dir / aside[0]), R"({"version":2,"vaults":[]})");

  // A name that is taken gets "-2".
  write(dir / "vaults.json", "not json");
  // load reads the clock itself, perhaps one second after this call, so the names for both seconds
  // are occupied. If t is 1000 and load runs at 1001, "vaults.json.bad-1001" is taken and the file
  // becomes "vaults.json.bad-1001-2".
  const std::uint64_t t = now();
  for (std::uint64_t s : {t, t + 1}) touch(dir / fmt::format("vaults.json.bad-{}", s));
  const Loaded second = Registry::load(dir.path());
  ASSERT_TRUE(second.note);
  const bool dash_two = fs::exists(dir / fmt::format("vaults.json.bad-{}-2", t)) ||
                        fs::exists(dir / fmt::format("vaults.json.bad-{}-2", t + 1));
  EXPECT_TRUE(dash_two) << *second.note;
  // The note has to give the name really used, suffix included, or the owner could not find the
  // old list.
  EXPECT_NE(second.note->find("-2 and made a new list"), std::string::npos) << *second.note;
}

TEST(VaultRegistry, TheChecksOfAListRefuseWhatWouldConfuseIt) {
  const std::string entry_a = R"({"id":"a","name":"Work","path":"/v/a.db","added_at":1})";
  // A reason of "?" asks only for the kind Invalid. Other reasons are compared within the complete
  // message.
  struct Case {
    std::string text;
    std::string reason;  // empty: valid
  };
  // Each refused text has one defect. "Work" and "WORK" have different ids and paths, so the clash
  // comes from names compared without regard to case. " Work" is refused because a stored name
  // must already be trimmed, while check_name would trim it. The last text is accepted: a
  // "last_used" that names no entry is dropped instead of failing the whole list.
  const std::vector<Case> cases = {
      {R"({"version":0})", "the version is 0"},
      {R"({"version":1,"vaults":[)" + entry_a + R"(,{"id":"b","name":"WORK","path":"/v/b.db","added_at":1}]})",
       "two vaults have the same ID, name, or path"},
      {R"({"version":1,"vaults":[{"id":"a","name":" Work","path":"/v/a.db","added_at":1}]})",
       "a vault has no valid name"},
      {R"({"version":1,"vaults":[{"id":"a b","name":"Work","path":"/v/a.db","added_at":1}]})",
       "a vault has no valid ID"},
      {R"({"version":1,"vaults":[{"id":"a","name":"Work","path":"v/a.db","added_at":1}]})",
       "a vault path is not absolute"},
      {R"({"version":1,"vaults":[{"id":"a","name":"Work","path":"/v/a.db","added_at":-1}]})", "?"},
      {R"({"version":1,"vaults":[{"id":"a","name":"Work","path":"/v/a.db","added_at":1.5}]})", "?"},
      {R"({"version":"1"})", "?"},
      {R"({"version":1,"version":1})", "?"},
      {R"({"vaults":[]})", "?"},
      {R"({"version":1,"vaults":[{"id":"a","name":"Work","path":"/v/a.db"}]})", "?"},
      {R"({"version":1,"vaults":[)" + entry_a + R"(],"last_used":"gone"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Registry::parse(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_FALSE(r->last_used);
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << c.text;
    if (c.reason != "?") {
      EXPECT_EQ(r.error().message(), "the vault list is not valid (" + c.reason + ")");
    }
  }
  // Counting from 0 to 100 gives 101 entries, one above kMaxVaults. Ids, names and paths all
  // differ, so the number of entries is the only reason to refuse.
  std::string many = R"({"version":1,"vaults":[)";
  for (int i = 0; i < 101; ++i) {
    many += (i ? "," : "") + fmt::format(R"({{"id":"v{0}","name":"V{0}","path":"/v/{0}.db","added_at":1}})", i);
  }
  auto too_many = Registry::parse(many + "]}");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "the vault list is not valid (more than 100 vaults)");
}

TEST(VaultRegistry, UnknownKeysSurviveALoadAndASaveAfterTheKnownOnes) {
  TempDir dir;
  // Unknown keys stand at the top level and inside the relay, before and after known ones.
  // "last_opened_at" is null and the second "sync" is empty, to show how absent values are read.
  write(dir / "vaults.json", R"({"zeta":[1,{"b":2}],"version":1,"alpha":true,"vaults":[
    {"id":"a","name":"Work","path":"/v/a.db","added_at":1,"sync":{"relay":{"url":"https://r","team_id":"t",
     "device_id":3,"new":"x"}},"last_opened_at":null},
    {"id":"b","name":"Home","path":"/v/b.db","added_at":2,"sync":{}}]})");
  auto r = Registry::read(dir.path());
  ASSERT_TRUE(r && *r) << r.error().message();
  const Registry& list = **r;
  ASSERT_TRUE(list.vaults[1].sync);
  EXPECT_EQ(list.vaults[1].sync->state, "");
  EXPECT_FALSE(list.vaults[1].sync->relay);
  ASSERT_TRUE(list.save(dir.path()));
  // Known keys come first in a fixed order, then the unknown ones sorted by key, since Extra is a
  // std::map: "alpha" now precedes "zeta". A null "last_opened_at" and relay fields at their
  // defaults are not written, but the three strings of a sync link are, even when empty. The text
  // ends with a line feed.
  EXPECT_EQ(slurp(dir / "vaults.json"), R"({
  "version": 1,
  "vaults": [
    {
      "id": "a",
      "name": "Work",
      "path": "/v/a.db",
      "added_at": 1,
      "sync": {
        "state": "",
        "folder": "",
        "file": "",
        "relay": {
          "url": "https://r",
          "team_id": "t",
          "device_id": 3,
          "new": "x"
        }
      }
    },
    {
      "id": "b",
      "name": "Home",
      "path": "/v/b.db",
      "added_at": 2,
      "sync": {
        "state": "",
        "folder": "",
        "file": ""
      }
    }
  ],
  "alpha": true,
  "zeta": [
    1,
    {
      "b": 2
    }
  ]
}
)");
}

TEST(VaultRegistry, NamesAreTrimmedLimitedAndUniqueIgnoringCase) {
  std::string forty_emoji;
  // Each emoji takes four bytes in UTF-8, so this name has 160 bytes but 40 characters. It passes
  // only because the limit counts characters.
  for (int i = 0; i < 40; ++i) forty_emoji += "🙂";
  EXPECT_EQ(check_name(forty_emoji), forty_emoji);
  EXPECT_FALSE(check_name(forty_emoji + "🙂"));
  EXPECT_FALSE(check_name("a\tb"));
  EXPECT_FALSE(check_name("   "));
  EXPECT_EQ(check_name("  Work  "), "Work");
  EXPECT_EQ(check_name("").error().message(), "Type a vault name of 1 to 40 characters.");

  Registry r;
  // An empty wish starts from "Vault". Once "Vault" and "Vault 2" are taken, the next number is 3.
  EXPECT_EQ(r.free_name(""), "Vault");
  ASSERT_TRUE(r.add("Vault", "/v/1.db", 1));
  ASSERT_TRUE(r.add("Vault 2", "/v/2.db", 1));
  EXPECT_EQ(r.free_name(""), "Vault 3");
  const std::string forty(40, 'w');
  ASSERT_TRUE(r.add(forty, "/v/3.db", 1));
  // The suffix " 2" needs two characters, so the name is cut to 38 to stay within 40.
  EXPECT_EQ(r.free_name(forty), forty.substr(0, 38) + " 2");
  auto taken = r.add("VAULT", "/v/4.db", 1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Another vault has the name “VAULT”. Choose another name.");
  EXPECT_TRUE(r.rename(r.vaults[0].id, "vault"));  // its own name in other capitals
  // Entry 0 may change the case of its own name, but "Vault 2" belongs to another entry, and case
  // does not make it different.
  EXPECT_EQ(r.rename(r.vaults[0].id, "vault 2").error().kind, Kind::NameTaken);
  EXPECT_EQ(r.rename("nope", "Other").error().kind, Kind::NotFound);

  EXPECT_EQ(name_from_path("/x/My\tVault.db"), "My Vault");
  // std::filesystem treats a leading dot as part of the stem, so ".db" has no extension to remove.
  EXPECT_EQ(name_from_path("/x/.db"), ".db");
  // The control character turns into a space, and trimming then leaves nothing, so the default
  // name is used.
  EXPECT_EQ(name_from_path("/x/ \x01 .db"), "Vault");
}

TEST(VaultRegistry, SlugsAndNewPathsAreSafeAndFree) {
  EXPECT_EQ(slug("My Vault!"), "my-vault");
  // Letters outside ASCII are dropped, not converted, which leaves "t". A name with nothing
  // usable, such as "...", gives "vault".
  EXPECT_EQ(slug("Été"), "t");
  EXPECT_EQ(slug("..."), "vault");
  EXPECT_EQ(slug(std::string(60, 'a')).size(), 40u);
  // The dash for the space would be the 41st character, so the cut removes it along with the "c".
  EXPECT_EQ(slug("a" + std::string(39, 'b') + " c"), "a" + std::string(39, 'b'));

  TempDir dir;
  Registry r;
  EXPECT_EQ(r.new_vault_path(dir.path(), "Work"), dir / "vaults" / "work.db");
  touch(dir / "vaults" / "work.db");
  // The link points to nothing, so a check that follows links would call "work-2.db" free. The
  // name counts as used all the same.
  fs::create_symlink(dir / "nowhere", dir / "vaults" / "work-2.db");
  // This path exists only in the list, not on disk. With the file, the link and this entry in the
  // way, number 4 is the first free one.
  ASSERT_TRUE(r.add("Work", dir / "vaults" / "work-3.db", 1));
  EXPECT_EQ(r.new_vault_path(dir.path(), "Work"), dir / "vaults" / "work-4.db");
  const std::string id = new_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(VaultRegistry, AddingChecksThePathTheListAndItsSize) {
  TempDir dir;
  touch(dir / "real.db");
  fs::create_symlink(dir / "real.db", dir / "link.db");
  Registry r;
  auto id = r.add("Real", dir / "real.db", 5);
  ASSERT_TRUE(id);
  // Adding a vault does not make it the last used one; mark_opened does.
  EXPECT_FALSE(r.last_used);
  // The two paths differ as text, so the match has to come from the canonical paths.
  auto linked = r.check_new("Other", dir / "link.db");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "This file is in the vault list already, as “Real”.");
  EXPECT_EQ(r.check_new("Other", "relative.db").error().kind, Kind::InvalidPath);
  // 99 more entries join "Real" and fill the list to its limit of 100.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(r.add(fmt::format("V{}", i), fmt::format("/v/{}.db", i), 1));
  auto full = r.add("One more", "/v/more.db", 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "The vault list has 100 vaults. Remove one from the list first.");

  ASSERT_TRUE(r.mark_opened(*id, 9));
  EXPECT_EQ(r.last_used, *id);
  // remove hands back the whole entry, with the time just set, and clears last_used because it
  // named this vault.
  auto removed = r.remove(*id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->last_opened_at, 9u);
  EXPECT_FALSE(r.last_used);
}

TEST(VaultRegistry, ASyncLinkNamesItsCopyOnlyWhenItIsAPlainFileInAnAbsoluteFolder) {
  EXPECT_EQ(SyncLink::make("s1", "/cloud", "v.db").file_path(), fs::path("/cloud/v.db"));
  // The file must be one plain name and the folder absolute. A slash, a relative folder and ".."
  // each break that rule, and the result is empty.
  EXPECT_FALSE(SyncLink::make("s1", "/cloud", "a/v.db").file_path());
  EXPECT_FALSE(SyncLink::make("s1", "cloud", "v.db").file_path());
  EXPECT_FALSE(SyncLink::make("s1", "/cloud", "..").file_path());
  VaultEntry e;
  // Folder and file would do, but the space makes the state an invalid id, and that alone switches
  // off all three getters.
  e.sync = SyncLink::make("bad state", "/cloud", "v.db");
  EXPECT_FALSE(e.sync_state());
  EXPECT_FALSE(e.sync_file());
  EXPECT_FALSE(e.sync_relay());
  e.sync->state = "good";
  EXPECT_EQ(e.sync_state(), "good");
  EXPECT_EQ(e.sync_file(), fs::path("/cloud/v.db"));
  EXPECT_FALSE(e.sync_relay());
  // A relay-only link has no copy but names its relay, under the same state check.
  e.sync = SyncLink::make("good", "", "");
  e.sync->relay = RelayLink::make("https://relay.example", "team_1", 7);
  EXPECT_FALSE(e.sync_file());
  EXPECT_EQ(e.sync_relay(), e.sync->relay);
  // An empty state is below the minimum length of an id, so the relay is withheld although it is
  // still set.
  e.sync->state = "";
  EXPECT_FALSE(e.sync_relay());
}

}  // namespace
}  // namespace tovrel::vaults
