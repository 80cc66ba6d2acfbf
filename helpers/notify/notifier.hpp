// TovrelNotify: the app's notifications, built from a fixed vocabulary (the app names only
// the event, the agent and the reason), posted over org.freedesktop.Notifications, and the
// folder in which a click on one of them leaves its route for the app to collect.
// Not thread-safe: one notifier, the program's main thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/helper_shared/protocol.hpp"

namespace tovrel::helpers::notify {

inline constexpr std::size_t kMaxAgentCharacters = 40;
inline constexpr std::size_t kMaxListEntries = 512;
inline constexpr std::size_t kActivationCapacity = 128;

bool valid_route_token(std::string_view text);

struct Texts {
  std::string title, body;
};
// The title and body of a request's event, or its refusal.
HelperResult<Texts> preview(const Request& request);

// The notification service of the session.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Whether a notification server answers.
  virtual bool available() = 0;
  // The server's id of the posted notification, or nothing when it refused.
  virtual std::optional<std::uint32_t> post(const Texts& texts, bool passive) = 0;
  virtual void close(std::uint32_t id) = 0;
  // The descriptor to wait on for clicks, or -1.
  virtual int event_fd() = 0;
  // Server ids whose notification was clicked since the last call.
  virtual std::vector<std::uint32_t> take_clicks() = 0;
};

std::unique_ptr<NotificationService> make_freedesktop_service();

// The private folder of clicked routes under the home folder.
struct ActivationFolder {
  std::string path;
  int fd = -1;
};
HelperResult<ActivationFolder> activation_directory();
HelperResult<void> store_activation(std::string_view token);

class Notifier {
 public:
  explicit Notifier(NotificationService& service) : service_(service) {}
  HelperResult<Json> handle(const Request& request);
  // Records the routes of clicked notifications.
  void deliver_clicks();

 private:
  struct Posted {
    std::uint32_t server_id;
    std::string identifier;
    std::optional<std::string> route, waiting_key;
  };
  HelperResult<Json> status_fields();
  HelperResult<Json> post(const Request& request);
  HelperResult<Json> remove(const Request& request);
  HelperResult<Json> reconcile(const Request& request);
  HelperResult<Json> activations(const Request& request);

  NotificationService& service_;
  std::vector<Posted> posted_;
};

}  // namespace tovrel::helpers::notify
