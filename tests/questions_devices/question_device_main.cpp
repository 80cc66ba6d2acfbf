// The owner's second device in the owner-question tests: a process that holds its own P-256
// trusted-device key and, handed the vault's question key on standard input, reads what the
// asking Mac sealed and answers it as the relay would carry it (records as JSON files in a
// folder the test names).
//
//   question-device keygen DIR     makes DIR/device.key (0600), prints "public <hex>"
//   question-device answer DIR     opens DIR/question.json, writes DIR/answer.json
//   question-device feed DIR       opens DIR/feed.json, prints what the feed says
//
// Standard input holds "name value" lines: key (hex), team, device (its relay id), self (its
// uuid), asker (uuid and relay id), publisher (the feed's relay device id). Exit 0 when
// done, 3 with "refused <reason>" when a record does not open or read, 2 on a fault.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "questions/answer.hpp"
#include "questions/feed.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrel;
using namespace tovrel::questions;
using json::Json;

constexpr std::size_t kMaxRecord = 1 << 20;

std::map<std::string, std::string> read_input() {
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

std::optional<vault::questions::QuestionKey> key_of(const std::string& hex) {
  auto bytes = codec::hex_decode(hex);
  if (!bytes || bytes->size() != vault::questions::kKeySize) return std::nullopt;
  vault::questions::QuestionKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  wipe(bytes->data(), bytes->size());
  return key;
}

Json read_json(const fs::path& path) {
  auto text = files::read_text_file(path, kMaxRecord);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return Json::parse(*text);
}

int refused(std::string_view reason) {
  std::printf("refused %.*s\n", static_cast<int>(reason.size()), reason.data());
  return 3;
}

int keygen(const fs::path& dir) {
  auto key = crypto::P256Key::generate();
  if (!key) return 2;
  auto der = key->to_pkcs8_der();
  if (!der || !files::write_file_atomic(dir / "device.key", der->bytes())) return 2;
  std::printf("public %s\n", codec::hex_encode(key->public_key()).c_str());
  return 0;
}

client::QuestionRecord question_record(const Json& j) {
  client::QuestionRecord r;
  r.qid = j.at("qid");
  r.seq = j.at("seq");
  r.to = j.at("to");
  r.from_device_id = j.at("from_device_id");
  r.key_id = j.at("key_id");
  r.nonce = j.at("nonce");
  r.ciphertext = j.at("ciphertext");
  r.created_at = j.at("created_at");
  r.expires_at = j.at("expires_at");
  r.state = j.at("state");
  return r;
}

int answer_question(const fs::path& dir, const std::map<std::string, std::string>& in) {
  auto key = key_of(in.at("key"));
  if (!key) return 2;
  std::vector<vault::questions::QuestionKey> keys;
  keys.push_back(std::move(*key));
  std::istringstream asker_line(in.at("asker"));
  vault::TrustedDevice asker;
  std::uint64_t asker_relay = 0;
  asker_line >> asker.uuid >> asker_relay;
  asker.relay_devices[in.at("team")] = asker_relay;

  const auto record = question_record(read_json(dir / "question.json"));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto opened = answer::open_question(record, in.at("team"), keys, std::span(&asker, 1), now);
  if (!opened) return refused("the question does not open");

  const envelope::Choice choice = envelope::choice::ApproveOnce{};
  auto prepared = answer::prepare_answer(*opened, in.at("self"), choice, now);
  if (!prepared) return refused(prepared.error().message());
  auto der = files::read_file(dir / "device.key", 4096);
  if (!der) return 2;
  auto device_key = crypto::P256Key::from_pkcs8_der(*der);
  wipe(der->data(), der->size());
  if (!device_key) return 2;
  const answer::DeviceKeySigner signer(std::move(*device_key));
  auto signature = signer.sign(codec::as_bytes(prepared->text));
  if (!signature) return 2;
  const std::uint64_t device_id = std::stoull(in.at("device"));
  const auto sealed = answer::seal_answer(*prepared, *signature, keys.front(), opened->team_id, device_id);
  if (!sealed) return 2;
  const Json out{{"id", 1},        {"device_id", device_id}, {"member_id", 1},   {"role", "owner"},
                 {"key_id", sealed->key_id}, {"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext},
                 {"at", now}};
  if (!files::write_file_atomic(dir / "answer.json", out.dump())) return 2;
  std::printf("answered %s\n", std::string(choice.kind()).c_str());
  return 0;
}

int feed_of(const fs::path& dir, const std::map<std::string, std::string>& in) {
  auto key = key_of(in.at("key"));
  if (!key) return 2;
  const Json j = read_json(dir / "feed.json");
  const envelope::Sealed sealed{j.at("key_id"), j.at("nonce"), j.at("ciphertext")};
  const std::string label = feed::feed_aad(in.at("team"), std::stoull(in.at("publisher")), j.at("seq"), sealed.key_id);
  const auto plain = sealed.open(key->bytes(), label);
  if (!plain) return refused("the feed does not open");
  const auto read = feed::Feed::parse(plain->bytes());
  if (!read) return refused("the feed does not read");
  std::printf("mac %s\nby_you %llu\nagents %zu\n", read->mac.name.c_str(),
              static_cast<unsigned long long>(read->week.by_you), read->agents.size());
  for (const auto& agent : read->agents) {
    std::printf("agent %s %s uses %llu recent %zu exceptions %zu\n", agent.id.c_str(), agent.name.c_str(),
                static_cast<unsigned long long>(agent.uses_this_week), agent.recent.size(), agent.exceptions.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string command = argv[1];
  const fs::path dir = argv[2];
  try {
    if (command == "keygen") return keygen(dir);
    const auto in = read_input();
    if (command == "answer") return answer_question(dir, in);
    if (command == "feed") return feed_of(dir, in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "question-device: %s\n", e.what());
  }
  return 2;
}
