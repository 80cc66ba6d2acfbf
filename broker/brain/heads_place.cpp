/*
 * Uploads trained head sets to a bouncer host and records in the vault which host holds them. A
 * placement reads its candidate under the vault lock, lets go of the lock for the network calls,
 * and takes it again to write the result; each time it checks that the same vault file is still
 * open. When the host is full, head sets of replaced candidates are deleted there to make room,
 * but those still in use are protected. A failure travels up as a `PlaceError` with the host's
 * key, and its message is put together only when someone asks for it.
 */
#include "broker/brain/heads_place.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "broker/brain/shadow.hpp"
#include "broker/decide/decide.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::heads_place {
namespace {

namespace fs = std::filesystem;
using vault::candidate::CandidateRecord;
using vault::candidate::CandidateState;
using Kind = PlaceFailure::Kind;

constexpr std::string_view kLocal =
    "The bouncer brain on this computer runs outside Tovrel without TOVREL_BOUNCER_KEY, so it takes no head set from "
    "Tovrel. Set TOVREL_BOUNCER_KEY to its QUELM_API_KEY, or let Tovrel start the bouncer brain (Settings > Bouncer "
    "brain).";
constexpr std::string_view kHeadsFull = "heads_full";
constexpr std::uint16_t kConflict = 409;

// Status 0 marks a failure that came without an HTTP status; failures built by `refused` carry the
// host's status and, if it gave one, its error code.
PlaceFailure failure(Kind kind, std::string text = {}) { return PlaceFailure{kind, std::move(text), std::nullopt, 0}; }
PlaceFailure refused(std::optional<std::string> code, std::uint16_t status) {
  return PlaceFailure{Kind::Refused, {}, std::move(code), status};
}

// The host names start with a lower-case ASCII letter.
std::string capital(std::string text) {
  // `toupper` is undefined for negative values, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// One placement's fixed facts: the vault file it works for and the host it fills.
struct Target {
  // The slot and the client are held by reference, so a Target must not outlive the call that made
  // it.
  const vault::SharedVaultSlot& slot;
  fs::path vault_file;
  std::string host;
  const bouncer::BouncerClient& client;

  std::unexpected<PlaceError> error(PlaceFailure f) const { return std::unexpected(PlaceError{host, std::move(f)}); }
};

// The slot's lock with the vault, when it is still the same file and unlocked.
struct Held {
  // The pointer may be used only while the guard lives. The guard is declared first because
  // members are initialised in order: the lock must be taken before the vault is looked up.
  decide::VaultGuard guard;
  vault::Vault* vault = nullptr;
};

// The vault can be locked or exchanged while a network call runs without the lock. Comparing the
// path keeps a result from being written to another vault; a null vault covers both cases, and
// callers report both as VaultLocked.
Held hold(const vault::SharedVaultSlot& slot, const fs::path& file) {
  Held held{decide::lock(slot), slot->usable()};
  if (held.vault && held.vault->path() != file) held.vault = nullptr;
  return held;
}

// The path of the open, unlocked vault.
std::optional<fs::path> open_file(const vault::SharedVaultSlot& slot) {
  auto guard = decide::lock(slot);
  const auto* vault = slot->usable();
  if (vault == nullptr) return std::nullopt;
  return vault->path();
}

// The error code at "detail" → "code" of a host's JSON answer.
std::optional<std::string> code(const http::HttpResponse& answer) {
  // Any other shape gives no code instead of an error: {"detail":{"code":"heads_full"}} yields
  // heads_full, while a body that is not JSON or has a plain text as detail yields nothing.
  auto body = json::parse_strict(answer.body.view());
  if (!body || !body->is_object()) return std::nullopt;
  const auto detail = body->find("detail");
  if (detail == body->end() || !detail->is_object()) return std::nullopt;
  const auto c = detail->find("code");
  if (c == detail->end() || !c->is_string()) return std::nullopt;
  return c->get<std::string>();
}

PlaceFailure upload_failure(const http::UploadFailure& f) {
  switch (f.kind) {
    case http::UploadFailure::Kind::BadHash: return failure(Kind::Unusable, "the head hash is not valid");
    case http::UploadFailure::Kind::NoCredential: return failure(Kind::NoToken);
    case http::UploadFailure::Kind::File: return failure(Kind::Unusable, "the head file cannot be read");
    case http::UploadFailure::Kind::Http: break;
  }
  // Reached only for transport failures; all of them except TooLarge count as no answer.
  return failure(f.http == http::HttpFailure::TooLarge ? Kind::TooLarge : Kind::NoAnswer);
}

// Full is an outcome, not an error, so that the caller can make room and try again.
enum class Put : std::uint8_t { Stored, Present, Full };

// Sends one head set. 201 means that the host stored it now and 200 that it already had it, so
// repeating an upload is harmless.
Expected<Put, PlaceFailure> put(const bouncer::BouncerClient& client, const Upload& upload) {
  auto sent = client.put_heads(upload.heads, upload.head_file, codec::as_bytes(upload.manifest));
  if (!sent) return std::unexpected(upload_failure(sent.error()));
  const auto status = sent->status;
  if (status == 200 || status == 201) {
    auto body = json::parse_strict(sent->body.view());
    // A success counts only if the host repeats the hash that was sent. Otherwise the result is a
    // refusal with the code wrong_heads, although the status was 200 or 201.
    const bool named = body && body->is_object() && body->contains("heads") && (*body)["heads"].is_string() &&
                       (*body)["heads"].get<std::string>() == upload.heads;
    if (!named) return std::unexpected(refused(std::string("wrong_heads"), status));
    return status == 201 ? Put::Stored : Put::Present;
  }
  auto c = code(*sent);
  // A 409 with another code, or with none, is an ordinary refusal: an empty optional does not
  // equal the constant.
  if (status == kConflict && c == kHeadsFull) return Put::Full;
  return std::unexpected(refused(std::move(c), status));
}

// "manifest.json" beside the head file, checked so that it names this head set and no
// folder of this computer; the text of its fault otherwise.
Expected<std::string, std::string> read_manifest(const CandidateRecord& candidate) {
  // The file is read once, and the text that passes the checks is the very text returned for the
  // upload, so a change on disk in between cannot slip past them.
  const fs::path head(candidate.checkpoint);
  const fs::path folder = head.parent_path();
  const int fd = ::open((folder / "manifest.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("its manifest.json is not on this computer"));
  files::UniqueFd owned(fd);
  // One byte more than the limit is enough to tell a file that is too large from one that just
  // fits, without reading the rest.
  std::string text(kMaxManifestBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    // `read` may be interrupted by a signal or return less than was asked for; the loop goes on
    // until the file ends or the buffer is full.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("its manifest.json cannot be read"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxManifestBytes) return std::unexpected(std::string("its manifest.json is larger than 12 KiB"));
  // Cuts off the unused zero bytes, which would otherwise make the strict parse fail.
  text.resize(got);
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::string("its manifest.json is not JSON"));
  if (!parsed->is_object()) return std::unexpected(std::string("its manifest.json is not a JSON object"));
  const auto checkpoint = parsed->find("checkpoint");
  // The manifest must belong to this head file: its checkpoint.sha256 has to equal the hash in the
  // vault record. The type checks come first because `get` throws on a value of another type.
  const bool names_it = checkpoint != parsed->end() && checkpoint->is_object() && checkpoint->contains("sha256") &&
                        (*checkpoint)["sha256"].is_string() &&
                        (*checkpoint)["sha256"].get<std::string>() == candidate.checkpoint_sha256;
  if (!names_it) return std::unexpected(std::string("its manifest.json names another head file"));
  // The host must learn nothing about this computer's folders.
  std::vector<std::string> private_paths{folder.string()};
  // On macOS /var and /tmp are links into /private, so a tool may have written either form.
  // Dropping the eight characters of "/private" turns /private/var/x into /var/x.
  if (folder.string().starts_with("/private/")) private_paths.push_back(folder.string().substr(8));
  if (const char* home = std::getenv("HOME")) private_paths.emplace_back(home);
  for (const auto& p : private_paths) {
    // An empty HOME or a HOME of "/" is skipped, since it would be found in almost any text. The
    // search runs over the raw text, so a path is noticed in whatever field it stands.
    if (p.size() > 1 && text.find(p) != std::string::npos) {
      return std::unexpected(std::string("its manifest.json names a folder on this computer"));
    }
  }
  return text;
}

Expected<Placed, PlaceError> placed(const Target& t, const CandidateRecord& c, bool uploaded, std::vector<std::int64_t> freed) {
  return Placed{t.host, c.checkpoint_sha256, std::move(freed), static_cast<std::int64_t>(c.id), uploaded};
}

// Deletes head sets of replaced candidates from the full host until the upload fits.
Expected<Placed, PlaceError> free_room(const Target& t, const CandidateRecord& candidate, const std::vector<std::string>& keep,
                                       const Upload& upload) {
  // Protected hashes are never deleted from the host: those the caller wants to keep, the one
  // being placed, the active model's heads and the shadow candidate's.
  std::set<std::string> protect(keep.begin(), keep.end());
  protect.insert(candidate.checkpoint_sha256);
  std::vector<CandidateRecord> listed;
  {
    // The lock covers just this block. What is needed is copied out, so that no network call below
    // holds up the vault.
    auto held = hold(t.slot, t.vault_file);
    if (!held.vault) return t.error(failure(Kind::VaultLocked));
    auto active = held.vault->active_model();
    if (!active) return t.error(failure(Kind::UploadNotStored));
    if (*active) {
      auto heads = held.vault->activation_heads(**active);
      if (!heads) return t.error(failure(Kind::UploadNotStored));
      if (*heads) protect.insert(**heads);
    }
    auto shadow = held.vault->shadow_candidate();
    if (!shadow) return t.error(failure(Kind::UploadNotStored));
    if (*shadow) protect.insert((*shadow)->checkpoint_sha256);
    auto recent = held.vault->candidates(kRecentCandidates);
    if (!recent) return t.error(failure(Kind::UploadNotStored));
    // Reverses the vault's list, so the search below starts from its last entry.
    listed.assign(recent->rbegin(), recent->rend());
  }
  std::set<std::string> tried;
  std::vector<std::int64_t> freed;
  // A round ends in one of three ways: an error, a 404 that moves on to the next head set, or a
  // real deletion followed by a single retry of the upload. Each hash is tried at most once, so
  // the loop ends at the latest when the list is used up.
  for (;;) {
    const auto target = std::find_if(listed.begin(), listed.end(), [&](const CandidateRecord& c) {
      // Only replaced candidates that the vault records as stored on this very host qualify.
      return c.state == CandidateState::Replaced && c.uploaded_to == t.host && !protect.contains(c.checkpoint_sha256) &&
             !tried.contains(c.checkpoint_sha256);
    });
    // With nothing left to delete, the caller gets the host's own answer, 409 with heads_full, for
    // which `message` has a sentence of its own.
    if (target == listed.end()) return t.error(refused(std::string(kHeadsFull), kConflict));
    const std::string hash = target->checkpoint_sha256;
    tried.insert(hash);
    auto deleted = t.client.delete_heads(hash);
    if (!deleted) return t.error(upload_failure(deleted.error()));
    const auto status = deleted->status;
    // 404 is accepted because the head set is gone from the host either way, and the vault's
    // record has to be corrected in that case too.
    if (status != 200 && status != 204 && status != 404) return t.error(refused(code(*deleted), status));
    {
      auto held = hold(t.slot, t.vault_file);
      if (!held.vault) return t.error(failure(Kind::VaultLocked));
      // Several candidates can share one head file. All of them lose their mark, since the host no
      // longer holds it for any of them.
      for (auto& c : listed) {
        if (c.checkpoint_sha256 != hash || c.uploaded_to != t.host) continue;
        // Written before the retry, so the vault matches the host even if the upload then fails.
        if (!held.vault->mark_candidate_uploaded(static_cast<std::int64_t>(c.id), std::nullopt)) {
          return t.error(failure(Kind::UploadNotStored));
        }
        c.uploaded_to.reset();
        freed.push_back(static_cast<std::int64_t>(c.id));
      }
    }
    // The host did not have this one, so no room was gained and a retry would be pointless.
    if (status == 404) continue;
    auto again = put(t.client, upload);
    if (!again) return t.error(std::move(again.error()));
    if (*again == Put::Full) return t.error(refused(std::string(kHeadsFull), kConflict));
    return placed(t, candidate, *again == Put::Stored, std::move(freed));
  }
}

Expected<Placed, PlaceError> send(const Target& t, const CandidateRecord& candidate, const std::vector<std::string>& keep) {
  // The vault already records it there: no file is read, nothing is sent, and the result says that
  // nothing was uploaded.
  if (candidate.uploaded_to == t.host) return placed(t, candidate, false, {});
  std::error_code ec;
  // The error code overload reports an unreadable path as false instead of throwing.
  if (!fs::is_regular_file(candidate.checkpoint, ec)) {
    return t.error(failure(Kind::Unusable, "the head file is not on this computer"));
  }
  auto manifest = read_manifest(candidate);
  if (!manifest) return t.error(failure(Kind::Unusable, manifest.error()));
  const Upload upload{candidate.checkpoint_sha256, candidate.checkpoint, std::move(*manifest)};
  auto sent = put(t.client, upload);
  if (!sent) return t.error(std::move(sent.error()));
  // Stored gives uploaded true and Present gives false; both mean that the host now has the head
  // set.
  if (*sent != Put::Full) return placed(t, candidate, *sent == Put::Stored, {});
  return free_room(t, candidate, keep, upload);
}

// Records where the head sets went; items written before a failure stay written.
Expected<void, PlaceError> mark(const Target& t, const std::vector<Placed>& all) {
  // Takes the lock again after the uploads. If the vault was locked meanwhile, the head sets are
  // on the host but unrecorded; another attempt sends them again, and the host's 200 then counts
  // as Present.
  auto held = hold(t.slot, t.vault_file);
  if (!held.vault) return t.error(failure(Kind::VaultLocked));
  for (const auto& p : all) {
    // The host key and the id are checked before the vault is touched, so an invalid pair never
    // reaches the write.
    if (!vault::candidate::valid_host_key(p.host) || p.candidate_id < 1 ||
        !held.vault->mark_candidate_uploaded(p.candidate_id, p.host)) {
      return t.error(failure(Kind::UploadNotStored));
    }
  }
  return {};
}

}  // namespace

std::string PlaceError::message() const {
  const std::string name = shadow::host_phrase(host);
  const std::string Name = capital(name);
  // For this computer a missing or refused token is answered with the advice about
  // TOVREL_BOUNCER_KEY, because there is no server to choose again.
  const bool this_mac = host == shadow::kThisMac;
  switch (failure.kind) {
    case Kind::VaultLocked: return "The vault is locked, so Tovrel did not upload the head set.";
    case Kind::NoSuchHeadSet: return "The vault has no such head set.";
    case Kind::UploadNotStored: return "The vault did not store the upload of the head set.";
    case Kind::Unusable: return fmt::format("The head set on this computer cannot go up: {}.", failure.text);
    case Kind::NoToken:
      return this_mac ? std::string(kLocal) : fmt::format("Tovrel has no token for {}. Choose the server again.", name);
    case Kind::NoAnswer:
      return fmt::format("{} did not take the head set: no answer, or the connection ended. Try again.", Name);
    case Kind::TooLarge: return "The head set is larger than the upload limit of 160 MiB.";
    case Kind::Refused: break;
  }
  const auto status = failure.status;
  if (status == 400) {
    return fmt::format(
        "{} refused the head set (bad_heads): the head file or its manifest does not match the base model of that "
        "server.",
        Name);
  }
  if (status == 401) {
    return this_mac ? std::string(kLocal)
                    : fmt::format("{} refused the token (401). Choose the server again with its QUELM_API_KEY.", Name);
  }
  // A 403 with another code gets the general sentence at the end.
  if (status == 403 && failure.code == "no_token") {
    return this_mac ? std::string(kLocal)
                    : fmt::format("{} has no QUELM_API_KEY, so it takes no head set. Start it with QUELM_API_KEY.", Name);
  }
  if (status == kConflict && failure.code == kHeadsFull) {
    return fmt::format(
        "{} stores no more head sets (heads_full), and none of your replaced head sets was there to delete. Delete a "
        "head set there first.",
        Name);
  }
  // Also reached by a success that named the wrong head set: a 200 with wrong_heads reads "refused
  // the head set (status 200)".
  return fmt::format("{} refused the head set (status {}).", Name, status);
}

// Gives at most two records: the candidate behind the newest activation first, then the shadow
// candidate. The caller must hold the vault's lock, as `place_all` does. A vault with neither
// gives an empty list, not an error.
vault::Result<std::vector<CandidateRecord>> current_records(vault::Vault& vault) {
  std::vector<CandidateRecord> out;
  auto newest = vault.model_activations(1);
  if (!newest) return std::unexpected(newest.error());
  if (!newest->empty()) {
    auto heads = vault.activation_heads(newest->front());
    if (!heads) return std::unexpected(heads.error());
    if (*heads) {
      auto recent = vault.candidates(kRecentCandidates);
      if (!recent) return std::unexpected(recent.error());
      const auto it = std::find_if(recent->begin(), recent->end(),
                                   [&](const CandidateRecord& c) { return c.checkpoint_sha256 == **heads; });
      // Activated heads that match none of the recent candidates are left out, for then there is
      // no record to place.
      if (it != recent->end()) out.push_back(*it);
    }
  }
  auto shadow = vault.shadow_candidate();
  if (!shadow) return std::unexpected(shadow.error());
  // When the shadow candidate has the same head file as the active one, a single record is enough.
  if (*shadow && (out.empty() || out.front().checkpoint_sha256 != (*shadow)->checkpoint_sha256)) {
    out.push_back(std::move(**shadow));
  }
  return out;
}

std::vector<CandidateRecord> missing_on(const std::vector<CandidateRecord>& records, std::string_view host_key) {
  std::vector<CandidateRecord> out;
  // A candidate that was never uploaded counts as missing too, since an empty optional differs
  // from every host key.
  for (const auto& r : records)
    if (r.uploaded_to != host_key) out.push_back(r);
  return out;
}

// Places one candidate in three steps: read the record under the lock, upload without it, record
// the host under the lock again. It returns success only after the vault has stored the mark.
Expected<Placed, PlaceError> place(const vault::SharedVaultSlot& slot, std::int64_t candidate_id,
                                   const bouncer::BouncerClient& client) {
  const std::string host = shadow::host_key(client);
  auto file = open_file(slot);
  if (!file) return std::unexpected(PlaceError{host, failure(Kind::VaultLocked)});
  const Target t{slot, *file, host, client};
  CandidateRecord candidate;
  {
    // The lock was released after the path was read, so the vault is checked once more.
    auto held = hold(slot, *file);
    if (!held.vault) return t.error(failure(Kind::VaultLocked));
    if (candidate_id < 1) return t.error(failure(Kind::UploadNotStored));
    auto conn = held.vault->connection();
    if (!conn) return t.error(failure(Kind::UploadNotStored));
    auto found = vault::candidate::find_candidate(**conn, candidate_id);
    if (!found) return t.error(failure(Kind::UploadNotStored));
    if (!*found) return t.error(failure(Kind::NoSuchHeadSet));
    candidate = std::move(**found);
  }
  // No extra hashes need to be kept: `free_room` protects this candidate, the active heads and the
  // shadow candidate by itself.
  auto sent = send(t, candidate, {});
  if (!sent) return sent;
  if (auto marked = mark(t, {*sent}); !marked) return std::unexpected(marked.error());
  return sent;
}

// Places the current records one after another and marks them together at the end. The first
// failed upload ends the call before any mark is written; a later call sends the earlier head sets
// again and finds them present.
Expected<std::vector<Placed>, PlaceError> place_all(const vault::SharedVaultSlot& slot,
                                                    const bouncer::BouncerClient& client) {
  const std::string host = shadow::host_key(client);
  auto file = open_file(slot);
  if (!file) return std::unexpected(PlaceError{host, failure(Kind::VaultLocked)});
  const Target t{slot, *file, host, client};
  std::vector<CandidateRecord> records;
  {
    auto held = hold(slot, *file);
    if (!held.vault) return t.error(failure(Kind::VaultLocked));
    auto current = current_records(*held.vault);
    if (!current) return t.error(failure(Kind::UploadNotStored));
    records = std::move(*current);
  }
  std::vector<std::string> keep;
  // All hashes are collected before the first upload, so that making room for one record cannot
  // delete another of the same batch.
  for (const auto& r : records) keep.push_back(r.checkpoint_sha256);
  std::vector<Placed> all;
  for (const auto& r : records) {
    auto sent = send(t, r, keep);
    if (!sent) return std::unexpected(sent.error());
    all.push_back(std::move(*sent));
  }
  // With no records there is nothing to write, but the vault must still be open for the call to
  // succeed.
  if (auto marked = mark(t, all); !marked) return std::unexpected(marked.error());
  return all;
}

}  // namespace tovrel::broker::heads_place
