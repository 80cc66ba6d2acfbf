// One device of the two-device sync test: a process with its own HOME (and so its own data
// folder, vault and sync state) whose cloud drive is HOME/Dropbox. Each run does one step
// and exits: tovrel-test-sync-device <device name> <command> [arguments]. Passphrases come
// on standard input, one per line, never in the arguments. Output is one line per fact;
// a sync failure prints "error <variant>" and exits with status 3.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/secret.hpp"
#include "platform/computer_name.hpp"
#include "sync/folder_sync.hpp"
#include "sync/work_files.hpp"
#include "vault/merge/merge.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/storage/keying.hpp"

namespace {

using namespace tovrel;
namespace fs = std::filesystem;

constexpr std::string_view kSyncId = "personal";
constexpr int kSyncFailed = 3;
constexpr int kUsage = 2;

[[noreturn]] void die(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

SecretText read_passphrase() {
  std::string line;
  if (!std::getline(std::cin, line)) die("no passphrase on standard input");
  SecretText secret(line);
  std::fill(line.begin(), line.end(), '\0');
  return secret;
}

fs::path vault_path() { return paths::data_dir() / "vaults" / "personal.db"; }

fs::path drive_folder() {
  auto found = sync::try_detect_folders();
  if (!found) die("detection failed: " + found.error().debug());
  for (const auto& f : *found) {
    if (f.label == "Dropbox") return f.path;
  }
  die("no Dropbox folder under HOME");
}

sync::FolderSync folder_sync() {
  return sync::FolderSync(sync::SyncConfig::in_data_dir(paths::data_dir(), vault_path(), drive_folder(), kSyncId));
}

vault::Vault open_vault(const SecretText& passphrase) {
  auto opened = vault::Vault::open(vault_path());
  if (!opened) die("open: " + opened.error().to_string());
  if (auto ok = opened->unlock(passphrase.view()); !ok) die("unlock: " + ok.error().to_string());
  return std::move(*opened);
}

sql::Connection& conn_of(vault::Vault& v) {
  auto c = v.connection();
  if (!c) die("locked");
  return **c;
}

std::int64_t id_of(vault::Vault& v, std::string_view title) {
  auto st = conn_of(v).prepare("SELECT id FROM item WHERE title = ?1 ORDER BY id LIMIT 1");
  if (!st) die("prepare");
  st->bind(1, title);
  auto row = st->step();
  if (!row || !*row) die("no item " + std::string(title));
  return st->column_int(0);
}

vault::ItemDraft draft_of(vault::Vault& v, std::int64_t id, std::string notes) {
  auto details = v.details(id);
  if (!details) die("details: " + details.error().to_string());
  vault::ItemDraft draft;
  draft.title = details->title;
  draft.notes = std::move(notes);
  draft.tags = details->tags;
  draft.kind = details->kind;
  for (const auto& f : details->fields) {
    auto value = v.reveal(id, f.name);
    if (!value) die("reveal");
    draft.fields.push_back(vault::Field{f.name, std::move(*value), f.secret});
  }
  return draft;
}

int report(const sync::SyncError& error) {
  std::cout << "error " << error.debug() << "\n";
  return kSyncFailed;
}

void print_outcome(const sync::SyncOutcome& outcome) {
  std::cout << "merged " << (outcome.merge ? 1 : 0) << "\n"
            << "pushed " << (outcome.pushed ? 1 : 0) << "\n"
            << "conflicts " << (outcome.merge ? outcome.merge->conflicts.size() : 0) << "\n";
}

std::string digest_hex(sql::Connection& conn, vault::sync::Schema schema) {
  auto digest = vault::merge::sync_content_digest(conn, schema, sync::kCurrentSchema);
  if (!digest) die("digest: " + digest.error().to_string());
  return codec::hex_encode(*digest);
}

int run(std::string_view command, const std::vector<std::string>& args) {
  if (command == "create") {
    const auto passphrase = read_passphrase();
    if (!files::ensure_private_dir(vault_path().parent_path())) die("vaults folder");
    auto made = vault::Vault::create(vault_path(), passphrase.view());
    if (!made) die("create: " + made.error().to_string());
    return 0;
  }
  if (command == "adopt") {
    const auto passphrase = read_passphrase();
    if (!files::ensure_private_dir(vault_path().parent_path())) die("vaults folder");
    auto adopted = folder_sync().adopt(args.at(0), passphrase.view());
    if (!adopted) return report(adopted.error());
    std::cout << "adopted " << adopted->second.file_name << "\n";
    return 0;
  }
  if (command == "status") {
    auto status = folder_sync().status();
    if (!status) return report(status.error());
    std::cout << "status " << sync::status_name(status->status) << "\n";
    return 0;
  }
  if (command == "bump-copy") {
    // Makes the folder file look written by a later release: only its schema version changes.
    const auto passphrase = read_passphrase();
    // The engine opens no path through a link, and the drive folder is one.
    const fs::path file = fs::canonical(drive_folder() / args.at(0));
    auto conn = sql::Connection::open(file, sql::OpenMode::ReadWrite);
    if (!conn) die("open copy");
    if (!vault::apply_key(*conn, passphrase.view())) die("key copy");
    const std::string pragma = "PRAGMA user_version = " + args.at(1);
    if (!conn->exec(pragma.c_str())) die("bump");
    return conn->close() ? 0 : 1;
  }

  const auto passphrase = read_passphrase();
  auto v = open_vault(passphrase);
  auto link = folder_sync();
  if (command == "add") {
    vault::ItemDraft draft;
    draft.title = args.at(0);
    draft.notes = args.size() > 1 ? args[1] : "";
    draft.fields.push_back(vault::Field{"token", vault::SecretValue("value of " + args.at(0)), true});
    if (auto ok = v.add(std::move(draft)); !ok) die("add: " + ok.error().to_string());
    return 0;
  }
  if (command == "edit") {
    const auto id = id_of(v, args.at(0));
    auto details = v.details(id);
    if (!details) die("details");
    auto ok = v.update(id, static_cast<std::uint64_t>(details->revision), draft_of(v, id, args.at(1)));
    if (!ok) die("update: " + ok.error().to_string());
    return 0;
  }
  if (command == "delete") {
    const auto id = id_of(v, args.at(0));
    auto details = v.details(id);
    if (!details) die("details");
    if (auto ok = v.delete_item(id, static_cast<std::uint64_t>(details->revision)); !ok) die("delete");
    return 0;
  }
  if (command == "list") {
    auto st = conn_of(v).prepare(
        "SELECT title, notes, COALESCE(uuid, ''), EXISTS(SELECT 1 FROM item_archive a WHERE a.item_id = item.id) "
        "FROM item ORDER BY title, uuid");
    if (!st) die("prepare");
    for (auto row = st->step(); row && *row; row = st->step()) {
      std::cout << st->column_text(0) << "\t" << st->column_text(1) << "\t" << st->column_text(2) << "\t"
                << st->column_int(3) << "\n";
    }
    return 0;
  }
  if (command == "enable") {
    auto enabled = link.enable(v, "Personal");
    if (!enabled) return report(enabled.error());
    std::cout << "file " << enabled->file_name << "\n" << "existing " << enabled->merged_existing << "\n";
    print_outcome(enabled->outcome);
    return 0;
  }
  if (command == "sync") {
    auto outcome = link.sync(v);
    if (!outcome) return report(outcome.error());
    print_outcome(*outcome);
    return 0;
  }
  if (command == "replace") {
    auto outcome = link.replace_synced_file(v);
    if (!outcome) return report(outcome.error());
    print_outcome(*outcome);
    return 0;
  }
  if (command == "passwd") {
    const auto fresh = read_passphrase();
    if (auto ok = v.change_passphrase(passphrase.view(), fresh.view()); !ok) die("passwd: " + ok.error().to_string());
    return 0;
  }
  if (command == "take-passphrase") {
    const auto fresh = read_passphrase();
    auto outcome = link.take_new_passphrase(v, fresh.view());
    if (!outcome) return report(outcome.error());
    print_outcome(*outcome);
    return 0;
  }
  if (command == "digests") {
    // The record digest of this vault and of the folder file, read through an attach.
    std::cout << "vault " << digest_hex(conn_of(v), vault::sync::Schema::Main) << "\n";
    const fs::path file = fs::canonical(drive_folder() / args.at(0));
    if (!vault::merge::SyncScope::attach(conn_of(v), file)) die("attach");
    const std::string folder = digest_hex(conn_of(v), vault::sync::Schema::SyncRemote);
    vault::merge::detach(conn_of(v));
    std::cout << "folder " << folder << "\n";
    return 0;
  }
  if (command == "crash-put") {
    // A put killed while its temporary file is half written: a real copy, half of it under
    // the put's temporary name, then SIGKILL before the rename.
    const fs::path work = paths::data_dir() / "sync" / "crash.copy";
    if (!files::ensure_private_dir(work.parent_path())) die("sync folder");
    auto copy = v.write_sync_copy(work, sync::device_name());
    if (!copy) die("copy: " + copy.error().to_string());
    auto bytes = files::read_file(work, 1 << 30, true);
    if (!bytes) die("read copy");
    const fs::path temp = drive_folder() / (args.at(0) + std::string(sync::kPushSuffix));
    FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) die("temp");
    std::fwrite(bytes->data(), 1, bytes->size() / 2, out);
    std::fflush(out);
    ::fsync(fileno(out));
    ::raise(SIGKILL);
  }
  std::cerr << "unknown command\n";
  return kUsage;
}

}  // namespace

// Folder work runs on detached threads (a hung drive must not hold the caller), so one may
// still be ending when this short-lived program exits, with OpenSSL's per-thread state not
// yet freed by its exit handler. The leak check of the sync code itself runs in its unit
// tests, whose threads end long before their process does.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tovrel-test-sync-device <device name> <command> [arguments]\n";
    return kUsage;
  }
  platform::install_computer_name(platform::fixed_computer_name(argv[1]));
  const int status = run(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  // The folder calls' threads end before the exit handlers run (sync/directory.hpp).
  (void)sync::directory::wait_idle(sync::directory::Clock::now() + std::chrono::seconds(10));
  return status;
}
