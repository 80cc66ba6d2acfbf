/*
 * Turns parsed requests into desktop notifications whose texts are built here, and carries clicks
 * on them back to the app through files in a private folder. Notifier::handle picks the command,
 * and post remembers in posted_ the server id, identifier and keys that remove, reconcile and
 * deliver_clicks later match against. Clicks arrive as bus signals, wait in the service until
 * deliver_clicks takes them, and become files that a later notify_activations request reads and
 * deletes. posted_ lives in memory while the click files are on disk, so a click can outlast the
 * process that recorded it.
 */
#include "helpers/notify/notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers::notify {

namespace {

constexpr const char* kNotSent = "The notifier builds the text itself. A request has only id, event, agent, and the reason of a sync notification.";
constexpr const char* kUnavailable =
    "Notifications cannot work here: no notification service answers on the session bus.";

struct Reason {
  std::string_view value, text;
  int minutes;
};
// Each text is a fragment that preview puts after a colon and before a full stop, so it has
// neither a capital nor a stop of its own. The minutes are only words in the message; no timer
// here reads them.
constexpr Reason kReasons[] = {{"waiting_for_icloud", "the sync service has not downloaded the newest copy", 10},
                               {"needs_passphrase", "the passphrase changed on another computer", 5},
                               {"damaged", "the synced copy is damaged", 5},
                               {"error", "a sync error", 5}};
// A name added here also needs its own branch in preview: the last return there takes whatever is
// left for sync_stuck and reads through reason, which is null for the other events.
constexpr std::string_view kEvents[] = {"update_ready", "approval_waiting", "request_blocked", "suggestion", "sync_stuck"};

std::unexpected<HelperError> invalid(std::string message) { return refuse(ErrorCode::invalid_request, std::move(message)); }

// post hands its whole request to preview, so id, route and waiting_key must be listed although
// preview does not read them.
const std::string_view kNotifyFields[] = {"cmd", "id", "event", "agent", "reason", "route", "waiting_key"};

}  // namespace

// Upper-case digits are refused, so a token has one spelling and the plain text comparison in
// reconcile is enough.
bool valid_route_token(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

HelperResult<Texts> preview(const Request& request) {
  // Unknown fields are refused before anything else is read, so a request with its own title fails
  // instead of being shown without it.
  for (auto it = request.fields().begin(); it != request.fields().end(); ++it)
    if (std::find(std::begin(kNotifyFields), std::end(kNotifyFields), it.key()) == std::end(kNotifyFields))
      return invalid(kNotSent);
  auto event = request.string("event");
  if (!event) return std::unexpected(event.error());
  if (std::find(std::begin(kEvents), std::end(kEvents), *event) == std::end(kEvents))
    return invalid("The field \"event\" must name a known notification event.");
  auto agent = request.text("agent", 1, kMaxAgentCharacters);
  if (!agent) return std::unexpected(agent.error());
  // A minimum length does not rule out a name made of spaces, which would show as an empty pair of
  // quotes.
  if (trim_spaces_and_tabs(*agent).empty() || text::trim_white_space(*agent).empty())
    return invalid("The field \"agent\" must not be blank.");
  const Reason* reason = nullptr;
  if (*event == "sync_stuck") {
    const Json* value = request.find("reason");
    // get_ref throws on a value of another type, hence the is_string test first. A missing,
    // non-string or unknown reason leaves the pointer null and gets the same refusal.
    if (value != nullptr && value->is_string())
      for (const auto& r : kReasons)
        if (r.value == value->get_ref<const std::string&>()) reason = &r;
    if (reason == nullptr) return invalid("A sync_stuck request needs a known \"reason\".");
  } else if (request.has("reason")) {
    // Presence counts, not the value: "reason": null is refused here too.
    return invalid("Only a sync_stuck request has a \"reason\".");
  }
  const std::string& a = *agent;
  if (*event == "update_ready") return Texts{"Update ready", "Tovrel " + a + " is ready. Restart to update."};
  if (*event == "approval_waiting")
    return Texts{"Approval waiting", "Agent \"" + a + "\" waits for your decision. Open Tovrel to review."};
  if (*event == "request_blocked") return Texts{"Request blocked", "Tovrel blocked a request from agent \"" + a + "\"."};
  if (*event == "suggestion") return Texts{"Suggestion available", "Tovrel has a suggestion to review when convenient."};
  return Texts{"Sync stopped", "\"" + a + "\" has not synced for " + std::to_string(reason->minutes) + " minutes: " +
                                   std::string(reason->text) + ". Open Settings > Vault > Sync."};
}

// Asks the server on each call and keeps no answer, so a server that stops between two requests
// shows in the next one. post adds its delivered field to these same fields.
HelperResult<Json> Notifier::status_fields() {
  if (!service_.available()) return refuse(ErrorCode::notifications_unavailable, kUnavailable);
  // A freedesktop server shows every notification it accepts; there is no per-app switch.
  return Json{{"authorization", "authorized"}, {"alert", "enabled"}, {"alert_style", "banner"},
              {"notification_center", "enabled"}, {"lock_screen", "not_supported"}, {"sound", "enabled"}};
}

HelperResult<Json> Notifier::handle(const Request& request) {
  const std::string& cmd = request.cmd();
  if (cmd == "ping") return Json{{"protocol", kProtocolVersion}, {"helper_version", kHelperVersion}, {"bundle_id", "com.ostrun.tovrel.notify"}};
  if (cmd == "preview") {
    auto texts = preview(request);
    if (!texts) return std::unexpected(texts.error());
    return Json{{"title", texts->title}, {"body", texts->body}};
  }
  if (cmd == "notify") return post(request);
  if (cmd == "notify_status") return status_fields();
  if (cmd == "notify_authorize") {
    auto status = status_fields();
    // No permission is asked for: granted is added whenever a server answers, and a refusal passes
    // through unchanged.
    if (status) (*status)["granted"] = true;
    return status;
  }
  if (cmd == "notify_remove") return remove(request);
  if (cmd == "notify_reconcile") return reconcile(request);
  if (cmd == "notify_activations") return activations(request);
  return invalid("Unknown command.");
}

// Every check of the request comes before the first close, so a malformed repost leaves the
// earlier notification standing.
HelperResult<Json> Notifier::post(const Request& request) {
  auto id = request.identifier("id");
  if (!id) return std::unexpected(id.error());
  auto texts = preview(request);
  if (!texts) return std::unexpected(texts.error());
  std::optional<std::string> route, waiting;
  if (request.has("route")) {
    auto r = request.string("route");
    if (!r) return std::unexpected(r.error());
    if (!valid_route_token(*r)) return invalid("Invalid local notification route.");
    route = *r;
  }
  auto status = status_fields();
  if (!status) return status;
  if (request.has("waiting_key")) {
    auto w = request.string("waiting_key");
    // preview has already proved that event is present and a known string; the const operator[]
    // must not be used on a missing key.
    const std::string event = request.fields()["event"];
    if (!w || !valid_route_token(*w) || (event != "approval_waiting" && event != "suggestion"))
      return invalid("Invalid waiting notification key.");
    waiting = *w;
  }
  // A route takes the place of the id. With id "n1" and a route, the entry is filed under the
  // route's 64 characters, so notify_remove finds it by the route and not by "n1", and two ids
  // with one route share one notification.
  const std::string identifier = route ? *route : *id;
  // One request identifier, one notification: a repost replaces the earlier one.
  for (auto it = posted_.begin(); it != posted_.end();) {
    if (it->identifier == identifier) {
      service_.close(it->server_id);
      it = posted_.erase(it);
    } else {
      ++it;
    }
  }
  auto server_id = service_.post(*texts, request.fields()["event"] == "suggestion");
  if (!server_id) return refuse(ErrorCode::failed, "The notification system did not accept the notification in time.");
  // Recorded only once the server has accepted it, so each entry holds an id that close and the
  // click signals can use.
  posted_.push_back({*server_id, identifier, route, waiting});
  (*status)["delivered"] = true;
  return status;
}

HelperResult<Json> Notifier::remove(const Request& request) {
  const Json& f = request.fields();
  const Json* ids = request.find("ids");
  // cmd counts as a field, so a size of 2 means cmd and ids and nothing else.
  if (f.size() != 2 || ids == nullptr || !ids->is_array() || ids->size() > kMaxListEntries ||
      !std::all_of(ids->begin(), ids->end(), [](const Json& v) { return v.is_string(); }))
    return invalid("Notification removal needs at most 512 identifiers.");
  std::vector<std::string> names;
  // All names are checked before anything is closed, so one bad name leaves every notification in
  // place. A name that matches no entry is passed over without an error.
  for (const auto& v : *ids) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!is_identifier(s))
      return invalid("The field \"id\" must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'.");
    names.push_back(s);
  }
  if (!service_.available()) return refuse(ErrorCode::notifications_unavailable, kUnavailable);
  std::erase_if(posted_, [&](const Posted& p) {
    const bool gone = std::find(names.begin(), names.end(), p.identifier) != names.end();
    if (gone) service_.close(p.server_id);
    return gone;
  });
  return Json::object();
}

// The list names what still waits, not what to close. With entries under keys A and B, a list of A
// closes B, and an empty list closes both. Entries posted without a waiting key are left alone.
HelperResult<Json> Notifier::reconcile(const Request& request) {
  const Json& f = request.fields();
  const Json* keys = request.find("waiting_keys");
  if (f.size() != 2 || keys == nullptr || !keys->is_array() || keys->size() > kMaxListEntries ||
      !std::all_of(keys->begin(), keys->end(),
                   [](const Json& v) { return v.is_string() && valid_route_token(v.get_ref<const std::string&>()); }))
    return invalid("Invalid waiting notification keys.");
  if (!service_.available()) return refuse(ErrorCode::notifications_unavailable, kUnavailable);
  std::erase_if(posted_, [&](const Posted& p) {
    if (!p.waiting_key) return false;
    const bool open = std::any_of(keys->begin(), keys->end(), [&](const Json& k) { return k == *p.waiting_key; });
    if (!open) service_.close(p.server_id);
    return !open;
  });
  return Json::object();
}

// Clicks are matched by server id, so one on a notification already replaced or removed is
// dropped. A clicked entry stays in posted_ and can still be removed or reconciled.
void Notifier::deliver_clicks() {
  for (std::uint32_t id : service_.take_clicks()) {
    for (const auto& p : posted_) {
      if (p.server_id != id) continue;
      // A click without a route still tells the app that the owner came.
      (void)store_activation(p.route ? *p.route : std::string(64, '0'));  // a lost click is not reported anywhere
    }
  }
}

// On success the caller owns fd and must close it. The checks are made on the open descriptor and
// callers work relative to it, so the folder that was checked is the one used, even if the path
// changes meanwhile.
HelperResult<ActivationFolder> activation_directory() {
  const std::string path = (paths::data_dir() / "notify-activations").string();
  const std::string unavailable = "The local notification destination is unavailable.";
  // The search starts at 1 to skip the root slash: "/home/u/x" makes "/home", then "/home/u". A
  // failure that matters shows in the mkdir of the last folder.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);  // the folders above may exist already
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refuse(ErrorCode::failed, unavailable);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse(ErrorCode::failed, unavailable);
  struct stat st{};
  // The mask 077 covers all group and other bits: 0700 passes, 0755 leaves 055 and is refused. The
  // mode of an existing folder is checked, not corrected.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return refuse(ErrorCode::failed, "The local notification destination is not private.");
  }
  return ActivationFolder{path, fd};
}

namespace {

// closedir also closes the descriptor it reads from, so a duplicate is used and dir_fd stays open
// for the caller. Both share one read position, so a second listing of the same dir_fd would start
// at the end; each caller lists once after a fresh open.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int copy = ::dup(dir_fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

}  // namespace

HelperResult<void> store_activation(std::string_view token) {
  if (!valid_route_token(token)) return {};
  auto folder = activation_directory();
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd;
  const std::string failed_save = "The notification destination could not be saved.";
  // Every name counts, also files that are not clicks. Room returns when notify_activations
  // deletes what it has read.
  if (names_in(dir).size() >= kActivationCapacity) {
    ::close(dir);
    return refuse(ErrorCode::failed, "The local notification destination is full.");
  }
  const std::string name = new_upper_uuid();
  // O_EXCL makes a name already in use an error instead of an overwrite. Mode 0600 is needed
  // because activations skips files with group or other bits.
  const int fd = name.empty() ? -1 : ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(dir);
    return refuse(ErrorCode::failed, failed_save);
  }
  const bool written = write_fd_all(fd, token);
  // close stands first so that it runs even after a failed write; the other order would leak the
  // descriptor. A partly written file is removed.
  if (::close(fd) != 0 || !written) {
    ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);
    return refuse(ErrorCode::failed, failed_save);
  }
  ::close(dir);
  return {};
}

HelperResult<Json> Notifier::activations(const Request& request) {
  if (request.fields().size() != 1) return invalid("Notification activation polling takes no fields.");
  auto folder = activation_directory();
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd;
  std::vector<std::string> names = names_in(dir);
  std::sort(names.begin(), names.end());
  if (names.size() > kActivationCapacity) names.resize(kActivationCapacity);
  std::optional<std::string> newest;
  timespec newest_time{};
  for (const auto& name : names) {
    if (!is_uuid_text(name)) continue;
    // The file type is known only after fstat, and without O_NONBLOCK opening a FIFO would wait
    // for a writer.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // A file that fails here is skipped and stays in the folder, since the deletion comes later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_nlink != 1 || st.st_size != 64) {
      ::close(fd);
      continue;
    }
    // One byte more than a token: a file that grew after fstat reads as 65 bytes and fails the
    // token check.
    char buffer[65];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
      ::close(dir);
      return refuse(ErrorCode::internal_error, "Unexpected notifier error.");
    }
    // Deleted before it is trusted, so that no click is handed over twice.
    if (::unlinkat(dir, name.c_str(), 0) != 0) continue;
    const std::string_view token(buffer, static_cast<std::size_t>(n));
    // By now the file is gone, so 64 bytes that are no token are deleted without being reported.
    if (!valid_route_token(token)) continue;
    const timespec t = st.st_mtim;
    // Older clicks are deleted as well but not returned. On equal times the strict comparison
    // keeps the first in name order.
    if (!newest || t.tv_sec > newest_time.tv_sec || (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec)) {
      newest = std::string(token);
      newest_time = t;
    }
  }
  ::close(dir);
  Json routes = Json::array();
  if (newest) routes.push_back(*newest);
  return Json{{"routes", routes}};
}

namespace {

// Owns one session bus connection, opened by the first call that needs it and flushed and closed
// by the destructor.
class FreedesktopService final : public NotificationService {
 public:
  ~FreedesktopService() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool available() override {
    if (!open()) return false;
    sd_bus_error error{};  // all empty, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, kName, kPath, kInterface, "GetServerInformation", &error, &reply, "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
  }
  std::optional<std::uint32_t> post(const Texts& texts, bool passive) override {
    if (!open()) return std::nullopt;
    sd_bus_error error{};  // all empty, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    const unsigned char urgency = passive ? 0 : 1;
    // The arguments must match the signature in number and type, which the compiler cannot check.
    // In order: program name, 0 for no replaced notification, no icon, title, body, 2 action
    // strings (key and label), 1 hint, and -1 to leave the timeout to the server.
    const int r = sd_bus_call_method(bus_, kName, kPath, kInterface, "Notify", &error, &reply, "susssasa{sv}i", "Tovrel",
                                     0u, "", texts.title.c_str(), texts.body.c_str(), 2, "default", "Open", 1, "urgency",
                                     "y", urgency, -1);
    sd_bus_error_free(&error);
    std::uint32_t id = 0;
    const bool ok = r >= 0 && sd_bus_message_read(reply, "u", &id) >= 0;
    sd_bus_message_unref(reply);
    if (!ok) return std::nullopt;
    return id;
  }
  void close(std::uint32_t id) override {
    if (!open()) return;
    (void)sd_bus_call_method(bus_, kName, kPath, kInterface, "CloseNotification", nullptr, nullptr, "u", id);  // gone already is fine
  }
  int event_fd() override { return open() ? sd_bus_get_fd(bus_) : -1; }
  // sd_bus_process handles one step per call and returns 0 when nothing is left; on_action runs
  // inside it and fills clicks_. The exchange empties the list, so an id is given out once.
  std::vector<std::uint32_t> take_clicks() override {
    if (bus_ != nullptr)
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
    return std::exchange(clicks_, {});
  }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  // Tries once per object: after a failure tried_ stays set and later calls return false at once.
  // The signal match keeps a pointer to this object, so it must not move while the connection is
  // open.
  bool open() {
    if (bus_ != nullptr) return true;
    if (tried_) return false;
    tried_ = true;
    if (sd_bus_open_user(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    (void)sd_bus_match_signal(bus_, nullptr, kName, kPath, kInterface, "ActionInvoked", &FreedesktopService::on_action, this);
    return true;
  }
  // "default" is the action key that post registers. Ids from other programs' notifications may
  // arrive here too; deliver_clicks drops those it has no entry for.
  static int on_action(sd_bus_message* m, void* self, sd_bus_error*) {
    std::uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) >= 0 && key != nullptr && std::strcmp(key, "default") == 0)
      static_cast<FreedesktopService*>(self)->clicks_.push_back(id);
    return 0;
  }
  sd_bus* bus_ = nullptr;
  bool tried_ = false;
  std::vector<std::uint32_t> clicks_;
};

}  // namespace

std::unique_ptr<NotificationService> make_freedesktop_service() { return std::make_unique<FreedesktopService>(); }

}  // namespace tovrel::helpers::notify
