/*
 * Turns a pending owner action into the words a person confirms: a short title, a one-clause
 * reason and, for some kinds, the run being approved. An action is a variant, and each of the
 * three lookups visits it with a set of lambdas. Text that comes from names, sites, hosts and keys
 * goes through the shortening functions first, which filter characters before they count and cut,
 * and the result is then placed in a fixed sentence. Passkey extras and first-use grants build
 * longer clauses with their own helpers. The functions keep no state, so they can be called in any
 * order.
 */
#include "questions/approval_records/owner_action.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "questions/approval_records/texts.hpp"
#include "questions/device_link.hpp"
#include "questions/redirect_host.hpp"

namespace tovrel::broker::approvals::owner_auth {

namespace {

using questions::device_link::shown_link_name;
using questions::envelope::is_local_redirect_host;

// Merges several lambdas into one callable by inheriting from each and pulling in their call
// operators, so a visit picks the handler by ordinary overload resolution. An exact handler wins
// over a generic `const auto&` one, which is what makes a catch-all lambda possible.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets `Overload{...}` deduce the lambda types, which have no names that could be written out as
// template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

// Appends one code point as one to four UTF-8 bytes, six payload bits in each continuation byte.
// For example, U+20AC is below 0x10000, so it becomes 0xE2, 0x82, 0xAC. The value is not
// range-checked here; callers pass a code point from a valid decode or U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Keeps the characters that pass `keep`, at most `limit` of them; bytes that are not
// well-formed UTF-8 are no characters and are dropped like filtered ones.
template <class Keep>
std::string filter_cut(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  // Counts characters rather than bytes, so a multi-byte character uses one unit of the limit and
  // is never split. Dropped characters use none: with a limit of 2, a text of a quote, `a`, `b`
  // and `c` under `name_char` gives `ab`.
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size() && kept < limit;) {
    const auto d = text::decode_utf8(text, pos);
    // The position must advance before the `continue` below, or a dropped character would be
    // decoded again forever.
    pos += d.length;
    if (!d.valid || !keep(d.code_point)) continue;
    append_utf8(out, d.code_point);
    ++kept;
  }
  return out;
}

// True for an empty text as well, since no character contradicts it. The shortening functions rely
// on this to replace both an empty and a blank result with a fallback word.
bool only_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = text::decode_utf8(text, pos);
    pos += d.length;
    if (!text::is_white_space(d.code_point)) return false;
  }
  return true;
}

// Double quotes are dropped because the reasons put names between double quotes, and a quote
// inside a name would appear to end it early. Control characters go too, so a name cannot add a
// line break to the sentence.
bool name_char(char32_t c) { return c != U'"' && !text::is_control(c); }

// Matches characters that take no visible space or change the reading direction: zero-width spaces
// and joiners, direction marks, embeddings, overrides and isolates, and the byte order mark. Left
// in a name, they could make two different names look alike or reorder the words around them.
bool invisible_or_direction(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0x061C || c == 0xFEFF;
}

// The range starts after the space, so spaces are dropped too. What passes is one byte per
// character, which lets `host_name` use byte sizes as character counts.
bool printable_ascii_no_quote(char32_t c) { return c >= 0x21 && c <= 0x7E && c != U'"'; }

// Counts decoding steps, so the budget in `grant_reason` is measured in characters. The ellipsis,
// for example, counts as 1 although it takes three bytes.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += text::decode_utf8(text, pos).length;
  return n;
}

// The last `count` characters of an ASCII-only text.
std::string_view last_chars(std::string_view text, std::size_t count) { return text.substr(text.size() - count); }

// The switch has no default, and the return after it answers for a value outside the enumerators,
// where falling off the end would be undefined behaviour. The words are plural or gerund phrases
// that fit after "allow" and after "evaluation of".
std::string_view class_words(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read: return "reading";
    case ActionKind::Change: return "changes";
    case ActionKind::Deploy: return "deploys";
    case ActionKind::Delete: return "deleting or irreversible actions";
  }
  return "reading";
}

std::string_view environment_word(Environment e) {
  switch (e) {
    case Environment::Local: return "Local";
    case Environment::Development: return "Development";
    case Environment::Staging: return "Staging";
    case Environment::Production: return "Production";
  }
  return "Local";
}

// Only the presence of the binding counts, not its text, so an empty but present binding still
// reads as a browser request. The leading space belongs to the phrase because callers append it
// directly to the words before it.
std::string_view request_place(const std::optional<std::string>& browser_binding) {
  return browser_binding ? " in your browser" : " for a macOS request";
}

// The last named component of a path ("b" for "/a/b/"), or the whole path when it has none.
std::string last_component(const std::string& path) {
  // Iterating "/a/b/" yields "/", "a", "b" and an empty piece for the trailing slash. Skipping the
  // root and the empty piece leaves "b"; for "/" nothing is left and the whole path is returned.
  std::string last;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string piece = part.string();
    if (!piece.empty() && piece != "/" && piece != "." && piece != "..") last = piece;
  }
  return last.empty() ? path : last;
}

// Invalid UTF-8 bytes become U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = text::decode_utf8(text, pos);
    pos += d.length;
    append_utf8(out, d.valid ? d.code_point : U'\uFFFD');
  }
  return out;
}

// Returns a view of one of its arguments, so the chosen text must outlive the result. The callers
// here pass string literals, which do.
std::string_view pick(bool flag, std::string_view yes, std::string_view no) { return flag ? yes : no; }

}  // namespace

// ---- value types ----

PasskeyExtras PasskeyExtras::from(const PasskeyAssertionExtensions& extensions) {
  // Reduces the request's extensions to what the owner is told about. A large blob request is a
  // variant, so one request sets either the read flag or the write size, not both, while `prf` is
  // independent of them.
  PasskeyExtras extras;
  extras.prf = extensions.prf.has_value();
  if (extensions.large_blob) {
    if (std::holds_alternative<vault::passkey::LargeBlobRead>(*extensions.large_blob)) extras.large_blob_read = true;
    // A write of zero bytes leaves `large_blob_write` unset, so the text does not announce that 0
    // bytes are stored.
    if (const auto* write = std::get_if<vault::passkey::LargeBlobWrite>(&*extensions.large_blob);
        write && !write->data.empty()) {
      extras.large_blob_write = write->data.size();
    }
  }
  return extras;
}

namespace {

// Names what the page receives; a write is left out because there the page gives data instead. The
// combined case has to be tested first, or the `prf` test would match and the stored data would go
// unmentioned.
std::optional<std::string_view> page_gain(const PasskeyExtras& e) {
  if (e.prf && e.large_blob_read) return "a key made from the passkey and the data stored with the passkey";
  if (e.prf) return "a key made from the passkey";
  if (e.large_blob_read) return "the data stored with the passkey";
  return std::nullopt;
}

std::string byte_count(std::uint64_t n) { return n == 1 ? std::string("1 byte") : fmt::format("{} bytes", n); }

}  // namespace

// Builds a tail for an unfinished sentence, so each part starts with a comma and no extras give an
// empty string. With `prf` set and a 32-byte write it returns ", and give the page a key made from
// the passkey, and store 32 bytes with the passkey".
std::string PasskeyExtras::reason() const {
  std::string out;
  if (const auto gain = page_gain(*this)) out += fmt::format(", and give the page {}", *gain);
  if (large_blob_write) out += fmt::format(", and store {} with the passkey", byte_count(*large_blob_write));
  return out;
}

// Gives the same facts as `reason()` but as full sentences, each with a leading space so that it
// can follow a sentence that has already ended. A new extra has to be added to both methods to be
// shown in both forms.
std::string PasskeyExtras::sentences() const {
  std::string out;
  if (const auto gain = page_gain(*this)) out += fmt::format(" The page also gets {}.", *gain);
  if (large_blob_write) {
    out += fmt::format(" The page also stores {} with the passkey in Tovrel.", byte_count(*large_blob_write));
  }
  return out;
}

// Copies the views into owned strings, so the entry does not depend on the caller's buffers. An
// absent account or detail stays unset, which differs from one that is present but empty.
ShareEntry ShareEntry::make(std::string_view name, std::optional<std::string_view> account,
                            std::optional<std::string_view> detail) {
  ShareEntry e;
  e.name = std::string(name);
  if (account) e.account = std::string(*account);
  if (detail) e.detail = std::string(*detail);
  return e;
}

namespace act {
// Compares the wrapped actions by value, since two equal actions may live in separate allocations.
bool operator==(const ActionOnDevice& a, const ActionOnDevice& b) {
  if (a.device_id != b.device_id || a.device_name != b.device_name) return false;
  // When at least one pointer is null, comparing the pointers gives the answer without a
  // dereference: two nulls are equal, and a null never equals a real action.
  if (!a.action || !b.action) return a.action == b.action;
  return *a.action == *b.action;
}
}  // namespace act

// Wraps an action so that it names the device it concerns. The inner action sits behind a pointer
// because an `OwnerAction` can itself hold an `ActionOnDevice`. Copies of the wrapper share that
// one inner action, which is const so that no copy can change it for the others.
act::ActionOnDevice on_device(std::string device_id, std::string device_name, OwnerAction inner) {
  return {std::move(device_id), std::move(device_name), std::make_shared<const OwnerAction>(std::move(inner))};
}

// ---- shortening rules ----

std::string short_name(std::string_view text) {
  // Keeps at most 40 characters after filtering. A name made up only of quotes, controls or white
  // space becomes "unknown", so the reader never sees an empty pair of quotes.
  std::string out = filter_cut(text, 40, name_char);
  return only_white_space(out) ? std::string("unknown") : out;
}

// Stricter than `short_name`: it also removes invisible and direction characters, so "Pho",
// U+200B, "ne" is shown as "Phone". The fallback is tested after filtering, so a name of nothing
// but such characters reads "unknown".
std::string short_device_name(std::string_view text) {
  std::string out = filter_cut(text, 40, [](char32_t c) { return name_char(c) && !invisible_or_direction(c); });
  return only_white_space(out) ? std::string("unknown") : out;
}

std::string short_site(std::string_view text) {
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  }
  std::string out = filter_cut(text, 64, printable_ascii_no_quote);
  return out.empty() ? std::string("a website") : out;
}

// Keeps lower-case ASCII letters and spaces only. There is no fallback word, so the result can be
// empty; the `ShareVault` reason uses that to choose a shorter sentence.
std::string safety_words(std::string_view text) {
  return filter_cut(text, 80, [](char32_t c) { return (c >= U'a' && c <= U'z') || c == U' '; });
}

// Keeps hex digits and spaces, up to 14 of them. Separators such as colons vanish without using up
// the limit, so "AB:CD" gives "ABCD".
std::string key_fingerprint(std::string_view text) {
  return filter_cut(text, 14, [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f') || c == U' ';
  });
}

// Keeps ASCII letters, digits and underscores, at most 14. As with the fingerprint, an input with
// none of these gives an empty string.
std::string account_id(std::string_view text) {
  return filter_cut(text, 14, [](char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_';
  });
}

std::string host_name(std::string_view address) {
  if (address.size() > 7 && address.starts_with("https://")) address.remove_prefix(8);
  address = address.substr(0, address.find('/'));
  // Filters with no limit, because the length test below needs the full host in order to cut it
  // from the front instead of the back.
  const std::string kept = filter_cut(address, std::string::npos, printable_ascii_no_quote);
  if (kept.empty()) return "unknown";
  if (kept.size() <= 60) return kept;
  // One ellipsis plus the last 59 characters makes 60. The end is kept because a host name is read
  // from the right: the domain that identifies its owner stands last, and a long subdomain must
  // not push it out of view.
  return "\u2026" + std::string(last_chars(kept, 59));
}

// Gives the place phrase that follows "run the bouncer brain" or "train the bouncer brain". Kind 0
// ignores the address, kind 1 names the owner's server, and every other value reads as Tovrel
// Connect.
std::string host_words(std::uint8_t kind, std::string_view address) {
  if (kind == 0) return "on this computer";
  if (kind == 1) return fmt::format("on your server {}", host_name(address));
  return fmt::format("at Tovrel Connect {}", host_name(address));
}

// The phrase is used both as something given ("give agents ... instead of") and as something
// stopped ("stop ... and let"), so it has to stay a bare noun phrase. Kinds without their own
// wording get the general one.
std::string_view delivery_words(std::uint8_t kind) {
  switch (kind) {
    case 0: return "AWS credentials that expire in 15 minutes";
    case 1: return "a GitHub token for each run";
    case 2: return "Google access tokens that expire in 15 minutes";
    case 3: return "an OAuth access token for each run";
    default: return "a credential made for each run";
  }
}

// Builds the first-use sentence around a target of 200 characters. The fixed words, environment
// list and ending are kept whole, and only the agent and folder names give way, since those words
// state what is being granted.
std::string grant_reason(const act::ApproveFirstUse& action) {
  // A set, so each environment is listed once and in alphabetical order however many items share
  // it.
  std::set<std::string> environments;
  for (const auto& item : action.offer.items) {
    const auto chosen = std::find_if(action.declarations.begin(), action.declarations.end(),
                                     [&](const FirstUseDeclaration& d) { return d.item_id == item.item_id; });
    // A declaration made in this action wins over the one the item already had. An item with
    // neither adds nothing to the list.
    if (chosen != action.declarations.end()) {
      environments.emplace(vault::agents::as_str(chosen->declaration.environment));
    } else if (item.existing) {
      environments.emplace(vault::agents::as_str(item.existing->environment));
    }
  }
  std::string list;
  for (const auto& name : environments) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  // Tests the text that `as_str` produces, so the wording of the ending depends on that exact
  // spelling.
  const bool production = environments.contains("production");
  std::string_view ending = "; later clean runs may start without asking";
  // Production alone promises only that each run is asked about. Production beside other
  // environments needs both halves, since later clean runs may skip asking for the others only.
  // Without production the default ending stands.
  if (production && environments.size() == 1) {
    ending = "; production asks each run";
  } else if (production) {
    ending = "; later clean non-production runs may skip asking; production asks each run";
  }

  const std::string agent = shown_path(short_name(action.run.agent), 40);

  // Bad bytes are replaced before anything filters the name, because `filter_cut` would silently
  // drop them.
  std::string folder = valid_utf8(last_component(action.offer.folder));
  folder = shown_path(folder, kNoLimit);
  // The folder appears between double quotes in the sentence, so quotes are removed from it before
  // it is cut.
  std::erase(folder, '"');
  // The filter accepts everything here and serves only to cut at 40 whole characters. If the name
  // is then blank, "/" stands in for it.
  folder = filter_cut(folder, 40, [](char32_t) { return true; });
  if (only_white_space(folder)) folder = "/";

  // Used twice: first with empty names to measure the fixed words, then with the real ones.
  // Sharing one template keeps the measurement right when the wording changes.
  auto format = [&](std::string_view a, std::string_view f) {
    return fmt::format("approve run of \"{}\"; grant \"{}\" + subfolders; save declarations: {}{}", a, f, list,
                       ending);
  };
  const std::size_t m = char_count(format("", ""));
  // The sizes are unsigned, so without the test a fixed part longer than 200 would wrap round to a
  // huge budget.
  const std::size_t budget = m > 200 ? 0 : 200 - m;
  const std::size_t agent_len = char_count(agent);
  const std::size_t folder_len = char_count(folder);
  // Each name may claim half, and what one leaves unused goes to the other. If the fixed words
  // take 168 characters, the budget is 32. An agent of 40 first claims 16, a folder of 10 takes
  // 10, and the agent then gets the remaining 22. If both are 40 long, each gets 16.
  const std::size_t agent_share = std::min(budget / 2, agent_len);
  const std::size_t folder_budget = std::min(budget - agent_share, folder_len);
  const std::size_t agent_budget = std::min(budget - folder_budget, agent_len);
  // A name that fits is passed through unchanged. A budget of zero gives a bare ellipsis, which
  // shows that a name was left out.
  auto cut = [](const std::string& piece, std::size_t len, std::size_t max) {
    if (len <= max) return piece;
    if (max == 0) return std::string("\u2026");
    return shown_path(piece, max);
  };
  return format(cut(agent, agent_len, agent_budget), cut(folder, folder_len, folder_budget));
}

// ---- titles and reasons ----

std::string_view touch_id_title(const OwnerAction& action) {
  using namespace act;
  // Used by the generic handler at the end for kinds without a title of their own,
  // `ActionOnDevice` among them. A newly added kind therefore compiles and shows this text until
  // it gets its own handler.
  constexpr std::string_view kDefault = "Confirm with Touch ID";
  // The handlers spell out their return type so that all of them agree on it. The views point at
  // string literals, so the title stays valid after the action is gone.
  return variant_groups::visit(
      Overload{
          [](const TrustBrowserInstance& a) -> std::string_view {
            // The same action has two meanings: with debugging details present it opens the
            // browser to debugging, otherwise it only trusts the profile.
            return pick(a.debugging.has_value(), "Allow browser debugging", "Trust a browser profile");
          },
          [](const ReplacePairedDevice& a) -> std::string_view {
            return pick(a.older.kind == vault::DeviceKind::Watch, "Remove an Apple Watch", "Remove an iPhone");
          },
          [](const AllowScopedAttempt&) -> std::string_view { return "Allow once"; },
          [](const WriteBackup&) -> std::string_view { return "Back up Tovrel"; },
          [](const ExportDecisions&) -> std::string_view { return "Export decisions"; },
          [](const RegisterAgent&) -> std::string_view { return "Connect an agent"; },
          [](const ConnectCatalogAgent&) -> std::string_view { return "Connect an agent"; },
          [](const ChangeOwnerChecks&) -> std::string_view { return "Change owner checks"; },
          [](const ShowSecret&) -> std::string_view { return "Show a secret"; },
          [](const CliCode& a) -> std::string_view {
            return pick(a.copy, "Copy a one-time code", "Show a one-time code");
          },
          [](const ShowCode&) -> std::string_view { return "Show a one-time code"; },
          [](const CopyCode&) -> std::string_view { return "Copy a one-time code"; },
          [](const CopySecretField&) -> std::string_view { return "Copy a secret"; },
          [](const FillLogin&) -> std::string_view { return "Fill a password"; },
          [](const UpdatePassword&) -> std::string_view { return "Update a password"; },
          [](const SaveLogin&) -> std::string_view { return "Save a password"; },
          [](const CreateLogin&) -> std::string_view { return "Create a password"; },
          [](const FillCode&) -> std::string_view { return "Fill a one-time code"; },
          [](const PasskeySignIn&) -> std::string_view { return "Sign in with a passkey"; },
          [](const SystemFillLogin&) -> std::string_view { return "Fill a password"; },
          [](const SystemFillCode&) -> std::string_view { return "Fill a one-time code"; },
          [](const RemovePasskey&) -> std::string_view { return "Remove a passkey"; },
          [](const CreatePasskey&) -> std::string_view { return "Create a passkey"; },
          [](const ApproveRun&) -> std::string_view { return "Allow once"; },
          [](const ClassifyAndApprove& a) -> std::string_view {
            // Only these two environments are named in the title. Local and Staging read "Allow
            // once", while `reason()` names the environment for all four.
            if (a.environment == Environment::Development) return "Allow as Development";
            if (a.environment == Environment::Production) return "Allow as Production";
            return "Allow once";
          },
          [](const MarkDevelopment&) -> std::string_view { return "Allow Development"; },
          [](const ChangeModelHost&) -> std::string_view { return "Change the bouncer brain host"; },
          [](const ChangeTrainingHost&) -> std::string_view { return "Change the bouncer brain training"; },
          [](const SwitchTemporaryCredentials& a) -> std::string_view {
            return pick(a.use, "Use temporary credentials", "Stop temporary credentials");
          },
          [](const ChangeTemporaryCredentials&) -> std::string_view { return "Change temporary credentials"; },
          [](const AddAccountDevice&) -> std::string_view { return "Add a device to Tovrel Connect"; },
          [](const RemoveAccountDevice&) -> std::string_view { return "Remove a device from Tovrel Connect"; },
          [](const DeleteAccount&) -> std::string_view { return "Delete the Tovrel Connect account"; },
          [](const NewRecoveryCode&) -> std::string_view { return "Make a new recovery code"; },
          [](const RecoverAccount&) -> std::string_view { return "Recover the Tovrel Connect account"; },
          [](const ForgetAccount&) -> std::string_view { return "Forget the Tovrel Connect account here"; },
          [](const DeleteRelayCopy&) -> std::string_view { return "Delete a relay copy at Tovrel Connect"; },
          [](const DepartedDeviceCopy& a) -> std::string_view {
            return pick(a.replace, "Replace the copy of a device that left", "Use the copy of a device that left");
          },
          [](const TakeRelayCopy&) -> std::string_view { return "Use the relay copy of a vault"; },
          [](const LetDeviceSync&) -> std::string_view { return "Add a device to a relay copy"; },
          [](const ChangeGroup&) -> std::string_view { return "Change your family or team"; },
          [](const ShareVault&) -> std::string_view { return "Share a vault"; },
          [](const AcceptShares&) -> std::string_view { return "Accept a shared vault"; },
          [](const VerifyResetAccount&) -> std::string_view { return "Verify a reset account"; },
          [](const JoinShare&) -> std::string_view { return "Join a shared vault"; },
          [](const EndShare& a) -> std::string_view {
            return pick(a.leave, "Leave a shared vault", "Stop sharing a vault");
          },
          [](const RecountShares&) -> std::string_view { return "Count the shares of a vault"; },
          [](const TakeCopyWithoutHistory&) -> std::string_view { return "Take a copy without its history"; },
          [](const SetTailnetRoute& a) -> std::string_view {
            return pick(a.on, "Reach this computer on your tailnet", "Stop the tailnet route");
          },
          [](const RevokeQuestionDevice&) -> std::string_view { return "Revoke a device"; },
          [](const ConnectRemoteAgent&) -> std::string_view { return "Connect a remote agent"; },
          [](const AddRemoteAgent&) -> std::string_view { return "Connect an agent"; },
          [](const TurnOnRemoteAccess&) -> std::string_view { return "Turn on remote access"; },
          [&](const auto&) -> std::string_view { return kDefault; },
      },
      action.value);
}

// Gives a clause that starts with a lower-case verb and has no final full stop, so that it can
// stand inside a larger sentence. There is no catch-all handler, unlike in `touch_id_title`, so a
// new kind of action needs wording here before the visit can handle it.
std::string reason(const OwnerAction& action) {
  using namespace act;
  // Makes a `std::string` of a fixed text, because the other handlers return formatted strings and
  // one visit needs a single return type.
  auto lit = [](std::string_view text) { return std::string(text); };
  return variant_groups::visit(
      Overload{
          [&](const TrustBrowserInstance&) { return lit("allow this exact browser debugging instance"); },
          [&](const ReplacePairedDevice& a) {
            // Uses the same test as the title, so both name the same device: a Watch is named as
            // such, and any other kind reads as an iPhone.
            return lit(pick(a.older.kind == vault::DeviceKind::Watch, "remove the older paired Apple Watch",
                            "remove the older paired iPhone"));
          },
          [&](const AllowScopedAttempt&) { return lit("allow one scoped access attempt"); },
          [&](const GrantExactRequest&) { return lit("grant access for this exact request"); },
          [&](const WriteBackup&) { return lit("write an encrypted vault backup"); },
          [&](const ExportDecisions&) { return lit("export the decision log"); },
          [&](const RegisterAgent&) { return lit("register an agent and issue its token"); },
          [&](const ConnectCatalogAgent&) {
            return lit("connect an agent and share the credential catalog without values");
          },
          [&](const ChangeOwnerChecks&) { return lit("change how often Tovrel asks for the passphrase"); },
          [&](const ShowSecret&) { return lit("show the secret values of an item"); },
          [&](const CliCode& a) { return lit(pick(a.copy, "copy a CLI one-time code", "show a CLI one-time code")); },
          [&](const ShowCode&) { return lit("show a one-time code"); },
          [&](const CopyCode&) { return lit("copy a one-time code"); },
          [&](const CopySecretField&) { return lit("copy a secret field to the clipboard"); },
          [&](const FillLogin& a) {
            return fmt::format("fill \"{}\" on {}", short_device_name(a.title), short_site(a.site));
          },
          [&](const UpdatePassword& a) {
            return fmt::format("update the password of \"{}\" for {}", short_device_name(a.title),
                               short_site(a.site));
          },
          [&](const SaveLogin& a) {
            return fmt::format("save the login \"{}\" for {}", short_device_name(a.title), short_site(a.site));
          },
          [&](const CreateLogin& a) {
            return fmt::format("create the login \"{}\" on {}", short_device_name(a.title), short_site(a.site));
          },
          [&](const FillCode& a) { return fmt::format("fill a one-time code on {}", short_site(a.site)); },
          [&](const PasskeySignIn& a) {
            // Three parts joined without separators, as the last two bring their own. A browser
            // request that stores one byte reads "sign in to example.com with a passkey in your
            // browser, and store 1 byte with the passkey".
            return fmt::format("sign in to {} with a passkey{}{}", short_site(a.site),
                               request_place(a.browser_binding), PasskeyExtras::from(a.extensions).reason());
          },
          [&](const SystemFillLogin& a) {
            return fmt::format("fill \"{}\" with macOS AutoFill", short_device_name(a.title));
          },
          [&](const SystemFillCode&) { return lit("fill a one-time code with macOS AutoFill"); },
          [&](const RemovePasskey&) { return lit("remove a passkey"); },
          [&](const CreatePasskey& a) {
            // The relying party ID is a bare domain, so it passes through `short_site` with no
            // scheme to strip.
            return fmt::format("create a passkey for {}{}", short_site(a.request.rp_id), request_place(a.browser_binding));
          },
          [&](const ApproveRun& a) { return fmt::format("approve a run of agent \"{}\"", short_name(a.run.agent)); },
          [&](const ClassifyAndApprove& a) {
            return fmt::format("classify as {} and approve a run of agent \"{}\"", environment_word(a.environment),
                               short_name(a.run.agent));
          },
          [&](const MarkDevelopment&) { return lit("mark a question item as development"); },
          [&](const RememberRun& a) {
            return fmt::format("approve and remember a run of agent \"{}\"", short_name(a.run.agent));
          },
          [&](const ApproveWithEvaluation& a) {
            // States both effects, because this approval covers the one run now and also permits
            // model evaluation for a class of actions in the project later.
            return fmt::format(
                "approve this run of agent \"{}\" once and allow future model evaluation of {} in \"{}\"",
                short_name(a.run.agent), class_words(a.offer.action), short_device_name(a.offer.project.label));
          },
          [&](const ApproveFirstUse& a) { return grant_reason(a); },
          [&](const ApproveForAllAgents& a) {
            // Names the run and the wider permission together, since the answer reaches beyond the
            // agent that asked.
            return fmt::format("approve a run of agent \"{}\" and allow {} in \"{}\" for all agents",
                               short_name(a.run.agent), class_words(a.kind), short_device_name(a.project.label));
          },
          [&](const AllowProduction& a) {
            return fmt::format("allow production for \"{}\": {} (run of agent \"{}\")",
                               short_device_name(a.project.label), class_words(a.kind), short_name(a.run.agent));
          },
          [&](const RemoveException&) { return lit("remove an exception of an agent"); },
          [&](const ForgetAnswer&) { return lit("remove a remembered answer"); },
          [&](const ChangeAgentAccess&) { return lit("change the access of an agent"); },
          [&](const GrantCredentials& a) {
            return fmt::format("give an agent access to {} credentials", a.items.size());
          },
          [&](const SeeAllCredentials&) { return lit("let an agent see all credentials without values"); },
          [&](const ChangeAgentRule&) { return lit("change an agent rule"); },
          [&](const ChangeItemAgentSettings&) { return lit("change the agent settings of an item"); },
          [&](const NewAgentToken&) { return lit("give an agent a new token"); },
          [&](const ConnectAgent& a) {
            // Connecting for names only and issuing a new token share one action type, and the
            // flag decides which of them the owner reads.
            return lit(pick(a.names_only, "connect an agent and let it see credential names without values",
                            "give an agent a new token"));
          },
          [&](const ChangeTokenLifetime&) { return lit("change the agent token lifetime"); },
          [&](const ChangeTaskMatchLevel&) { return lit("change the task_match level of the bouncer gate"); },
          [&](const PromoteModel&) { return lit("promote a new bouncer brain"); },
          [&](const RollBackModel&) { return lit("roll back the bouncer brain"); },
          [&](const ChangeModelHost& a) {
            return fmt::format("run the bouncer brain {}", host_words(a.host_kind, a.address));
          },
          [&](const ChangeTrainingHost& a) {
            return fmt::format("train the bouncer brain {}", host_words(a.host_kind, a.address));
          },
          [&](const SwitchTemporaryCredentials& a) {
            // Both directions mention the long-lived key, so the owner sees which credential is
            // used afterwards. With `use` set and kind 1 it reads "give agents a GitHub token for
            // each run instead of this item's long-lived key".
            return a.use ? fmt::format("give agents {} instead of this item's long-lived key",
                                       delivery_words(a.credential_kind))
                         : fmt::format("stop {} and let agents use this item's long-lived key",
                                       delivery_words(a.credential_kind));
          },
          [&](const ChangeTemporaryCredentials& a) {
            return fmt::format("change what {} of this item can do and where Tovrel asks for them",
                               delivery_words(a.credential_kind));
          },
          [&](const StartCliSession&) { return lit("start a command-line session"); },
          [&](const BindVariables& a) {
            return a.bindings.size() == 1 ? lit("bind 1 environment variable")
                                          : fmt::format("bind {} environment variables", a.bindings.size());
          },
          [&](const BindVariable& a) {
            // A variable for one-time codes gets its own sentence, because programs can then make
            // codes with it instead of reading one fixed value.
            return a.one_time_code
                       ? fmt::format("let programs make one-time codes with the variable {}",
                                     short_device_name(a.variable))
                       : fmt::format("bind the environment variable {}", short_device_name(a.variable));
          },
          [&](const PairIphone& a) { return fmt::format("pair the iPhone \"{}\"", short_device_name(a.name)); },
          [&](const AddSyncDevice& a) {
            // The name is taken from the link by `shown_link_name` and then filtered like any
            // other device name.
            return fmt::format("add the device \"{}\" to the sync of this vault",
                               short_device_name(shown_link_name(a.link)));
          },
          [&](const ActionOnDevice& a) {
            const std::string inner = a.action ? reason(*a.action) : std::string("unknown");
            return fmt::format("{} on {}", inner, short_device_name(a.device_name));
          },
          [&](const RelayQuestions&) { return lit("send the questions of this vault through the relay"); },
          [&](const AddAccountDevice& a) {
            // The safety words are shown on both devices so that the owner can compare them and
            // notice when the wrong device is being added.
            return fmt::format("add the device \"{}\" to your Tovrel Connect account; both devices show: {}",
                               short_device_name(a.device_name), safety_words(a.safety_words));
          },
          [&](const RemoveAccountDevice& a) {
            // The key fingerprint stands beside the name because two devices can carry the same
            // name.
            return fmt::format("remove the device \"{}\" (key {}) from your Tovrel Connect account",
                               short_device_name(a.device_name), key_fingerprint(a.fingerprint));
          },
          [&](const DeleteAccount&) {
            return lit("delete the Tovrel Connect account and every vault store it holds");
          },
          [&](const NewRecoveryCode&) {
            return lit("make a new recovery code for your Tovrel Connect account; the old code stops working");
          },
          [&](const RecoverAccount& a) {
            return fmt::format("recover the Tovrel Connect account {}; its vault copies at Connect are deleted",
                               account_id(a.account));
          },
          [&](const ForgetAccount&) { return lit("forget the Tovrel Connect account on this device"); },
          [&](const DeleteRelayCopy&) {
            return lit("delete the relay copy of this vault and its snapshots at Tovrel Connect");
          },
          [&](const DepartedDeviceCopy& a) {
            // The flag separates overwriting the saved copy from merging it, and the sentence
            // opens with that verb so the difference is read first.
            return lit(pick(
                a.replace, "replace the relay copy that a device that left your Tovrel Connect account saved last",
                "merge the relay copy that a device that left your Tovrel Connect account saved last"));
          },
          [&](const TakeRelayCopy&) {
            return lit("take the relay copy of this vault at Tovrel Connect as it is now, and merge it");
          },
          [&](const LetDeviceSync&) {
            return lit("let another device sync the relay copy of this vault at Tovrel Connect");
          },
          [&](const ChangeGroup& a) {
            // The group change is a variant of its own, so it needs a second visit. This one has
            // no generic handler either, so a further kind of change will not compile until it has
            // a sentence.
            return std::visit(
                Overload{
                    [](const ConnectGroupChange::Add& c) {
                      return fmt::format("add \"{}\" to your Tovrel Connect family or team",
                                         short_device_name(c.shown_name));
                    },
                    [](const ConnectGroupChange::Remove& c) {
                      return fmt::format("remove \"{}\" from your Tovrel Connect family or team",
                                         short_device_name(c.shown_name));
                    },
                },
                a.change.change);
          },
          [&](const ShareVault& a) {
            // The words are filtered before the choice of sentence, so a text with no lower-case
            // letters or spaces counts as absent too. Otherwise the sentence would end in "both
            // show:" with nothing after it.
            const std::string words = safety_words(a.safety_words);
            const std::string vault = short_device_name(a.vault_name);
            const std::string peer = short_device_name(a.peer_name);
            if (words.empty()) return fmt::format("share \"{}\" with \"{}\" through Tovrel Connect", vault, peer);
            return fmt::format("share \"{}\" with \"{}\" through Tovrel Connect; both show: {}", vault, peer, words);
          },
          [&](const AcceptShares& a) {
            return fmt::format("accept the vaults that \"{}\" shares through Tovrel Connect; both show: {}",
                               short_device_name(a.peer.peer_name), safety_words(a.peer.safety_words));
          },
          [&](const VerifyResetAccount& a) {
            return fmt::format("verify the reset account of \"{}\" through Tovrel Connect; both show: {}",
                               short_device_name(a.peer.peer_name), safety_words(a.peer.safety_words));
          },
          [&](const JoinShare& a) {
            const std::string peer = short_device_name(a.peer.peer_name);
            // Tests the raw name, because `short_device_name` turns an empty one into "unknown"
            // and the test would never succeed. A name that is present but filtered away still
            // reads "unknown".
            if (a.peer.vault_name.empty()) {
              return fmt::format("join a vault shared by \"{}\" through Tovrel Connect", peer);
            }
            return fmt::format("join \"{}\", shared by \"{}\" through Tovrel Connect",
                               short_device_name(a.peer.vault_name), peer);
          },
          [&](const EndShare& a) {
            const std::string vault = short_device_name(a.peer.vault_name);
            const std::string peer = short_device_name(a.peer.peer_name);
            // The flag tells the two sides apart: with `leave` the peer is the one who shares the
            // vault, otherwise the peer is the one who loses access through the share.
            return a.leave ? fmt::format("leave \"{}\", shared by \"{}\" through Tovrel Connect", vault, peer)
                           : fmt::format("stop sharing \"{}\" with \"{}\" through Tovrel Connect", vault, peer);
          },
          [&](const RecountShares& a) {
            return fmt::format("count the earlier shares of \"{}\" through Tovrel Connect again",
                               short_device_name(a.peer_name));
          },
          [&](const TakeCopyWithoutHistory&) {
            return lit("take the relay copy of this vault at Tovrel Connect without its earlier history");
          },
          [&](const SetTailnetRoute& a) {
            return lit(pick(a.on, "let your iPhone and other computers reach this computer directly on your tailnet",
                            "stop the tailnet route of this computer; approvals go through Tovrel relay"));
          },
          [&](const RevokeQuestionDevice& a) {
            return fmt::format("revoke the device \"{}\"; it can no longer see or answer questions",
                               short_device_name(a.device_name));
          },
          [&](const ConnectRemoteAgent& a) {
            // An empty return host and a local one both read "localhost", so different local
            // spellings look the same to the owner. Any other host is shown by name, because the
            // connection hands its answer there.
            const std::string host = a.return_host.empty() || is_local_redirect_host(a.return_host)
                                         ? std::string("localhost")
                                         : short_device_name(a.return_host);
            return fmt::format("connect \"{}\", which returns to {}, to this computer", short_device_name(a.name), host);
          },
          [&](const AddRemoteAgent& a) {
            return fmt::format("add the remote agent \"{}\" and issue its token", short_device_name(a.name));
          },
          [&](const TurnOnRemoteAccess&) {
            return lit("let remote agents reach this computer through Tailscale Funnel");
          },
      },
      action.value);
}

// Returns a copy of the run held by the kinds listed here, and `nullopt` for the rest through the
// generic handler. A wrapped action is not opened, so an `ActionOnDevice` gives `nullopt` whatever
// it contains. A new kind that should report its run needs its own line, as the catch-all would
// accept it without an error.
std::optional<PendingRun> run(const OwnerAction& action) {
  using namespace act;
  return variant_groups::visit(Overload{
                                   [](const ApproveRun& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const RememberRun& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const ApproveWithEvaluation& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const ApproveFirstUse& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const ApproveForAllAgents& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const AllowProduction& a) -> std::optional<PendingRun> { return a.run; },
                                   [](const auto&) -> std::optional<PendingRun> { return std::nullopt; },
                               },
                               action.value);
}

}  // namespace tovrel::broker::approvals::owner_auth
