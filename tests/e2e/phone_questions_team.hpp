// What the tests of the owner's questions through the relay share: a relay in-process on a
// free loopback port with one team "Platform" whose owner "ada" has this computer (device 1) and
// the iPhone (device 2), the vault's side of that team, and the independent Python phone
// that answers as the iPhone.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_crypto/head.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"

namespace tovrel::testing {

class PhoneQuestionsTeam {
 public:
  static constexpr std::string_view kMacUuid = "mac-0001";
  static constexpr std::string_view kPhoneUuid = "phone-0001";
  static constexpr std::uint64_t kPhoneRelayId = 2;

  PhoneQuestionsTeam() = default;
  PhoneQuestionsTeam(const PhoneQuestionsTeam&) = delete;
  PhoneQuestionsTeam& operator=(const PhoneQuestionsTeam&) = delete;
  ~PhoneQuestionsTeam() { stop(); }

  // Makes the relay's stores under `dir` with the team, adds the phone to ada's devices and
  // starts the relay. Check the caller's fatal failures afterwards.
  void start(const std::filesystem::path& dir) {
    const std::uint16_t port = free_port();
    tovrel_relay::config::RelayConfig config;
    config.data_dir = dir / "relay";
    config.backups_dir = dir / "backups";
    config.public_url = fmt::format("http://127.0.0.1:{}", port);
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    ASSERT_TRUE(tovrel_relay::server::Relay::init_empty(config));
    const std::uint64_t now = tovrel_relay::now_unix();
    auto directory = tovrel_relay::server::directory::Directory::open(config);
    ASSERT_TRUE(directory);
    auto code = directory->insert_code(false, now + 3600, now);
    ASSERT_TRUE(code);
    std::optional<tovrel_relay::ids::TeamId> made;
    const std::vector<std::uint8_t> mac_public(mac_key.public_key().begin(), mac_key.public_key().end());
    auto created = tovrel_relay::server::hub::create_from_code(*directory, config, code->view(), "Platform", "ada",
                                                               {"Ada's Mac", mac_public}, now, made);
    ASSERT_TRUE(created) << created.error().message;
    team = created->id.str();
    const auto sql = fmt::format(
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'Ada''s iPhone', x'{}', 1)",
        codec::hex_encode(phone_sign.public_key()));
    ASSERT_TRUE(created->store->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return fail("relay_error", ok.error().message);
      return {};
    }));
    auto running = tovrel_relay::server::Relay::start(std::move(config), {});
    ASSERT_TRUE(running) << running.error().message;
    relay.emplace(std::move(*running));
    origin = fmt::format("http://127.0.0.1:{}", relay->main_addr().port());
  }

  void stop() {
    if (relay) relay->stop();
  }

  // The vault's questions membership, this computer and the phone as its trusted devices, and the
  // question key the phone is given.
  void seat(vault::Vault& v) {
    vault::trusted_device::RelayMembership membership;
    membership.team_id = team;
    membership.relay_url = origin;
    membership.device_id = 1;
    membership.public_key.assign(mac_key.public_key().begin(), mac_key.public_key().end());
    membership.key_pkcs8 = mac_key.pkcs8().clone();
    membership.purposes = {vault::trusted_device::MembershipPurpose::Questions};
    ASSERT_TRUE(v.add_relay_membership(membership));
    using vault::trusted_device::TrustedDeviceKind;
    ASSERT_TRUE(
        v.register_trusted_device(kMacUuid, "Ada's Mac", TrustedDeviceKind::Mac, mac_key.public_key(), std::nullopt));
    ASSERT_TRUE(v.set_trusted_device_relay_id(kMacUuid, team, 1));
    ASSERT_TRUE(v.register_trusted_device(kPhoneUuid, "Ada's iPhone", TrustedDeviceKind::Iphone,
                                          phone_sign.public_key(), phone_answer.public_key()));
    ASSERT_TRUE(v.set_trusted_device_relay_id(kPhoneUuid, team, kPhoneRelayId));
    auto key = v.ensure_question_key();
    ASSERT_TRUE(key);
    question_key_hex = codec::hex_encode(key->bytes());
  }

  // The phone signed in to the relay, answering the next card with `kind` (and `comment`).
  // Its secrets go on standard input, never on the command line; with `more` the input
  // stays open for what the phone reads later.
  std::unique_ptr<ChildProcess> start_phone(std::string_view kind, std::string_view comment = {},
                                            bool more = false) const {
    const std::filesystem::path script = std::filesystem::path(TOVREL_E2E_SOURCE_DIR) / "phone" / "phone.py";
    std::vector<std::string> args{script.string(), origin, team, std::to_string(kPhoneRelayId),
                                  std::string(kPhoneUuid), std::string(kind)};
    if (!comment.empty()) args.emplace_back(comment);
    auto phone = std::make_unique<ChildProcess>("/usr/bin/python3", std::move(args));
    EXPECT_TRUE(phone->write(question_key_hex + "\n" + codec::hex_encode(phone_sign.pkcs8().bytes()) + "\n" +
                             codec::hex_encode(phone_answer.pkcs8().bytes()) + "\n"));
    if (!more) phone->close_input();
    return phone;
  }

  // The phone's next step, as its JSON line.
  static json::Json step(ChildProcess& phone) {
    auto line = phone.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(line) << phone.error_output();
    if (!line) return json::Json();
    auto parsed = json::parse_strict(*line);
    return parsed ? *parsed : json::Json();
  }

  sync::relay_crypto::DeviceKey mac_key = new_key();
  sync::relay_crypto::DeviceKey phone_sign = new_key();
  sync::relay_crypto::DeviceKey phone_answer = new_key();
  std::optional<tovrel_relay::server::RunningRelay> relay;
  std::string origin;
  std::string team;
  std::string question_key_hex;

 private:
  static sync::relay_crypto::DeviceKey new_key() {
    auto key = sync::relay_crypto::DeviceKey::generate();
    if (!key) throw std::runtime_error("no device key");
    return std::move(*key);
  }
};

}  // namespace tovrel::testing
