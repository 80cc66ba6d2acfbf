/*
 * Keeps secrets in the desktop session's Secret Service through libsecret, each under a pair of
 * service and account. Every store operation takes the mutex, asks group() whether the service is
 * there, and then makes one blocking libsecret call, whose error or result becomes a StoreReply.
 * The first answer of group() is kept for the life of the object, so a service that appears later
 * is not noticed.
 */
#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace tovrel::platform {

namespace {

constexpr const char* kSchemaName = "com.ostrun.tovrel";

// The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE libsecret matches
// the schema name too, so items of another schema with the same attributes are not found.
const SecretSchema* schema() {
  static const SecretSchema value = {
      kSchemaName,
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Takes over `error` and frees it, so callers must not touch it afterwards; the message is copied
// first.
StoreReply from_error(GError* error) {
  StoreReply reply;
  reply.status = 1;
  reply.detail = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return reply;
}

StoreReply unavailable() {
  StoreReply reply;
  reply.status = kStatusNotAvailable;
  return reply;
}

class SessionSecretService final : public SecretService {
 public:
  std::optional<std::string> access_group() override {
    std::lock_guard lock(mutex_);
    return group();
  }

  StoreReply find(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!group()) return unavailable();
    // A string_view need not end in a null byte, which the C calls below rely on.
    const std::string s(service), a(account);
    GHashTable* attributes = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* error = nullptr;
    // The flags ask neither to unlock items nor to load their secrets, so a locked item counts as
    // found.
    GList* items = secret_password_searchv_sync(schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    // Released before the error check, so both ways out free the table.
    g_hash_table_unref(attributes);
    if (error != nullptr) return from_error(error);
    StoreReply reply;
    reply.status = items == nullptr ? kStatusNotFound : kStatusOk;
    g_list_free_full(items, g_object_unref);
    return reply;
  }

  StoreReply read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!group()) return unavailable();
    const std::string s(service), a(account);
    GError* error = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The error must be looked at first: a null value without one means that no item matched.
    if (error != nullptr) return from_error(error);
    StoreReply reply;
    if (value == nullptr) {
      reply.status = kStatusNotFound;
      return reply;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // `bytes` points into `value`, so it must be used before the unref. The explicit length keeps
    // null bytes inside the secret.
    reply.data = SecretBytes(std::string_view(bytes, length));
    secret_value_unref(value);  // libsecret wipes its own copy
    return reply;
  }

  StoreReply write(std::string_view service, std::string_view account, const SecretBytes& data) override {
    std::lock_guard lock(mutex_);
    if (!group()) return unavailable();
    const std::string s(service), a(account);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    const std::string label = "Tovrel " + s;
    // An item in the collection with the same attributes is updated, so a repeated write leaves no
    // duplicate.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                      "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return from_error(error);
    return {};
  }

  StoreReply remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (!group()) return unavailable();
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return from_error(error);
    StoreReply reply;
    // FALSE without an error means there was nothing to remove.
    reply.status = removed ? kStatusOk : kStatusNotFound;
    return reply;
  }

 private:
  // Asked of the session bus once; a session without the service keeps none.
  std::optional<std::string> group() {
    // The caller must hold mutex_, as both flags are changed here without a lock.
    if (!checked_) {
      checked_ = true;
      GError* error = nullptr;
      // Opening a session is a call to the service, so a bus without one answers no here.
      ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
      if (service != nullptr) {
        present_ = true;
        g_object_unref(service);
      }
      if (error != nullptr) g_error_free(error);
    }
    if (!present_) return std::nullopt;
    return std::string(kSchemaName);
  }

  std::mutex mutex_;
  bool checked_ = false;
  bool present_ = false;
};

}  // namespace

std::unique_ptr<SecretService> make_session_secret_service() { return std::make_unique<SessionSecretService>(); }

}  // namespace tovrel::platform
