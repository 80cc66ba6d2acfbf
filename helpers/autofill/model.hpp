// The provider model: the one stateful object of the AutoFill logic. It takes one request
// of the system, runs its flow against the app through the bridge (lists, fills, passkey
// sign-ins and registrations, the configuration sheet), shows its screens, lets the owner
// choose, checks every answer before building the system's credential, and hands back
// exactly one outcome. Nothing is filled without the owner's choice and the app's owner
// check. Thread-safe: its operations may be called from the host's thread while a flow runs
// on a task thread of its own; state is guarded by one lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "helpers/autofill/bridge_client.hpp"
#include "helpers/autofill/identity_sync.hpp"
#include "helpers/autofill/passkey_checks.hpp"

namespace tovrel::helpers::autofill {

enum class ChoiceKind { password, passkey, one_time_code };

struct AssertionRequest {
  std::string rp_id;
  ByteString client_data_hash;
  std::vector<ByteString> allowed;
  AssertionExtensionRequest extensions;
};
struct RegistrationRequest {
  std::string rp_id, user_name;
  ByteString user_handle, client_data_hash;
  std::vector<std::int64_t> algorithms;
  std::vector<ByteString> excluded;
  bool needs_large_blob = false;
};

struct LoginChoice {
  std::uint64_t id = 0;
  std::string title, username, website;
  friend bool operator==(const LoginChoice&, const LoginChoice&) = default;
};
struct PasskeyChoice {
  std::uint64_t item_id = 0;
  ByteString credential_id;
  std::string title, user_name;
  // The row identity: the item id, "/", the credential id in base64.
  std::string id() const;
  friend bool operator==(const PasskeyChoice&, const PasskeyChoice&) = default;
};
struct AttachChoice {
  std::uint64_t id = 0, revision = 0;
  std::string title, username;
  friend bool operator==(const AttachChoice&, const AttachChoice&) = default;
};
struct Choices {
  ChoiceKind kind = ChoiceKind::password;
  std::string site;
  std::vector<PasskeyChoice> passkeys;
  std::vector<LoginChoice> matches, others;
};
struct RegistrationForm {
  std::string site, account;
  std::vector<AttachChoice> attachable;
};

namespace screen {
struct Waiting { bool locked = false; };
struct Choose { Choices choices; };
struct Register { RegistrationForm form; };
struct Confirm { std::string text; };
struct Configured { std::string text; };
struct Problem { std::string text; };
struct Connecting {};
}  // namespace screen
using Screen = std::variant<screen::Waiting, screen::Choose, screen::Register, screen::Confirm, screen::Configured,
                            screen::Problem, screen::Connecting>;

namespace outcome {
struct Password { std::string user; SecretText password; };
struct OneTimeCode { SecretText code; };
struct PasskeyAssertion { std::string rp_id; ByteString client_data_hash; CheckedAssertion assertion; };
struct PasskeyRegistration { std::string rp_id; ByteString client_data_hash; CheckedRegistration registration; };
struct Failed { int code = 0; };
struct Configured {};
struct Cancelled {};
}  // namespace outcome
using ProviderOutcome = std::variant<outcome::Password, outcome::OneTimeCode, outcome::PasskeyAssertion,
                                     outcome::PasskeyRegistration, outcome::Failed, outcome::Configured,
                                     outcome::Cancelled>;

// The system's error codes of a cancelled request.
inline constexpr int kErrorFailed = 0;
inline constexpr int kErrorUserCancelled = 1;
inline constexpr int kErrorInteractionRequired = 100;
inline constexpr int kErrorIdentityNotFound = 101;
inline constexpr int kErrorMatchedExcluded = 102;

struct ModelTiming {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(2);
};

// What the views read: the screen and the three values they may write.
struct ModelView {
  Screen screen;
  bool show_all_logins = false;
  std::string new_title;
  std::optional<std::uint64_t> attach_target;
};

class ProviderModel {
 public:
  using Finish = std::function<void(ProviderOutcome)>;
  using Observer = std::function<void(const ModelView&)>;
  using Log = std::function<void(const std::string&)>;

  ProviderModel(Finish finish, SendFunction send, IdentityCoordinator& identities, std::function<void()> open_app,
                Log log = {}, ModelTiming timing = {});
  ~ProviderModel();
  ProviderModel(const ProviderModel&) = delete;
  ProviderModel& operator=(const ProviderModel&) = delete;

  void set_observer(Observer observer);
  ModelView view() const;

  void start_list(std::vector<std::string> domains, ChoiceKind kind);
  void start_passkey_list(std::vector<std::string> domains, AssertionRequest request);
  void start_direct(std::optional<std::string> record, std::string user, std::vector<std::string> domains,
                    ChoiceKind kind);
  void start_direct_passkey(std::optional<std::string> record, ByteString credential_id, std::string user_name,
                            AssertionRequest request);
  void start_registration(RegistrationRequest request);
  void start_configuration();

  void choose(const PasskeyChoice& passkey);
  void choose(const LoginChoice& login, ChoiceKind kind);
  void save_registration();
  void cancel();
  void close_problem();
  void done_configuring();
  void dismissed();
  void open_tovrel();

  void set_show_all_logins(bool value);
  void set_new_title(std::string value);
  void set_attach_target(std::optional<std::uint64_t> value);

 private:
  using Flow = std::function<Expected<void, ProviderFailure>(Cancel&)>;
  struct Task {
    std::shared_ptr<Cancel> cancel;
  };

  void run(Flow flow);
  void complete(ProviderOutcome outcome);
  void finish_with(ProviderOutcome outcome, bool cancel_first);
  void handle(const ProviderFailure& failure);
  void set_screen(Screen screen);
  void notify();
  Provided<std::string> exchange(const std::string& body, const std::optional<std::string>& confirm, Cancel& cancel);
  template <class Answer>
  Provided<Answer> call(const Call& record, const std::optional<std::string>& confirm, Cancel& cancel);
  void refresh_quietly();

  Expected<void, ProviderFailure> list_flow(std::vector<std::string> domains, ChoiceKind kind, Cancel& cancel);
  Expected<void, ProviderFailure> passkey_list_flow(std::vector<std::string> domains, Cancel& cancel);
  Expected<void, ProviderFailure> direct_flow(std::optional<std::string> record, std::string user,
                                              std::vector<std::string> domains, ChoiceKind kind, Cancel& cancel);
  Expected<void, ProviderFailure> fill(const LoginChoice& login, ChoiceKind kind, Cancel& cancel);
  Expected<void, ProviderFailure> direct_passkey_flow(std::optional<std::string> record, ByteString credential_id,
                                                      std::string user_name, Cancel& cancel);
  Expected<void, ProviderFailure> sign(const PasskeyChoice& choice, Cancel& cancel);
  Expected<void, ProviderFailure> registration_flow(Cancel& cancel);
  Expected<void, ProviderFailure> save_flow(RegistrationRequest request, std::optional<AttachChoice> target,
                                            std::string title, Cancel& cancel);
  Expected<void, ProviderFailure> configuration_flow(Cancel& cancel);

  Finish finish_;
  SendFunction send_;
  IdentityCoordinator& identities_;
  std::function<void()> open_app_;
  Log log_;
  ModelTiming timing_;

  mutable std::mutex mutex_;
  ModelView view_{screen::Connecting{}, false, {}, std::nullopt};
  Observer observer_;
  std::optional<Task> work_;
  bool done_ = false;
  bool closing_ = false;
  bool configuring_ = false;
  std::optional<AssertionRequest> assertion_;
  std::optional<RegistrationRequest> registration_;
  std::vector<AttachChoice> attachable_;
  bool opened_tovrel_ = false;
  std::vector<std::thread> threads_;
};

// Choices of a login list, every shown text cleaned.
Choices login_choices(ChoiceKind kind, std::string site, std::vector<PasskeyChoice> passkeys, const FillListAnswer& answer);
// A system record identifier read as an item id: digits, an optional "+" ("-" only before 0).
std::optional<std::uint64_t> record_number(const std::optional<std::string>& record);

}  // namespace tovrel::helpers::autofill
