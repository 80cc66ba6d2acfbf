// A Secret Service in memory for unit tests: items by service and account, a store that
// can be made absent (`group` empty) or made to fail its writes with a status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_service.hpp"

namespace tovrel::testing {

class FakeSecretService final : public platform::SecretService {
 public:
  // Empty stands for an absent store: find, read, write and remove then answer
  // `kStatusNotAvailable` before they look at `items` or `fail_status`.
  std::optional<std::string> group = std::string("com.ostrun.tovrel");
  std::map<std::string, std::string> items;
  // Any value but zero makes write return it and leave `items` as it was; find, read and remove
  // ignore it.
  int fail_status = 0;

  std::optional<std::string> access_group() override { return group; }
  platform::StoreReply find(std::string_view s, std::string_view a) override {
    if (!group) return reply(platform::kStatusNotAvailable);
    return reply(items.contains(key(s, a)) ? platform::kStatusOk : platform::kStatusNotFound);
  }
  platform::StoreReply read(std::string_view s, std::string_view a) override {
    if (!group) return reply(platform::kStatusNotAvailable);
    auto it = items.find(key(s, a));
    if (it == items.end()) return reply(platform::kStatusNotFound);
    platform::StoreReply r = reply(platform::kStatusOk);
    r.data = SecretBytes(it->second);
    return r;
  }
  platform::StoreReply write(std::string_view s, std::string_view a, const SecretBytes& data) override {
    if (!group) return reply(platform::kStatusNotAvailable);
    if (fail_status != 0) return reply(fail_status);
    // Replaces what the key held, so a second write for the same service and account leaves one
    // item with the newer bytes.
    items[key(s, a)] = std::string(data.view());
    return reply(platform::kStatusOk);
  }
  platform::StoreReply remove(std::string_view s, std::string_view a) override {
    if (!group) return reply(platform::kStatusNotAvailable);
    // `erase` gives the number of entries removed, 1 or 0, so removing one item twice gives
    // `kStatusOk` and then `kStatusNotFound`.
    return reply(items.erase(key(s, a)) ? platform::kStatusOk : platform::kStatusNotFound);
  }

  // Public, so a test can seed or check `items` under the same key: service "mail" and account
  // "ann" give "mail|ann".
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "|" + std::string(a); }

 private:
  static platform::StoreReply reply(int status) {
    platform::StoreReply r;
    r.status = status;
    r.detail = status == 0 ? "" : "the store said no";
    return r;
  }
};

}  // namespace tovrel::testing
