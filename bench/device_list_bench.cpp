// Verifying an account's signed list of 1,000 entries as the account view does, against
// 1,000 bare P-256 verifies of the same statements through OpenSSL's EVP calls with the
// signer's key parsed once. Each iteration runs the chain and then the floor, so that the
// ratio holds on a loaded machine. Report: the "ratio" counter of BM_VerifyDeviceList, the
// chain's time over the bare verifies'; the goal is at most 1.3.
//
// The chain's limits shape the list: entries that add something stop at version 822 and an
// account holds at most 10 devices, so the last 178 places hold what takes things away. The
// list is the root entry, 4 stores, 43 pinned peers, 128 shares, 8 devices kept, 319 devices
// added and removed again, then the 8 devices removed, the 128 shares ended and 42 peers
// let go; the root signs every entry.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor.hpp"
#include "connect/device_key.hpp"
#include "connect/session.hpp"
#include "connect/trust/list.hpp"
#include "relay/device/keys.hpp"

namespace {

using tovrel::connect::device_key::AccountSigner;
using tovrel::connect::device_key::ListPoint;
using tovrel::connect::device_key::SignedEntry;
using tovrel::connect::trust::ListEntry;
using tovrel_relay::api::ListOp;
namespace dev = tovrel_relay::device;

constexpr double kGoal = 1.3;
constexpr std::size_t kEntries = 1000;
constexpr std::string_view kOrigin = "https://connect.example";
constexpr std::string_view kAccount = "acc_abcdefgh27";

std::shared_ptr<const AccountSigner> new_signer() {
  tovrel::connect::session::GivenKey given(dev::DeviceKey::generate()->pkcs8().clone());
  return **AccountSigner::open(given);
}

// A valid id: the prefix and `n` in the ids' base-32 alphabet over ten characters.
std::string id(std::string_view prefix, std::size_t n) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out(prefix);
  std::string digits(10, 'a');
  for (std::size_t i = 10; i-- > 0; n /= 32) digits[i] = alphabet[n % 32];
  return out + digits;
}

// The list as its root device writes it, with every statement kept for the floor.
class List {
 public:
  List() : root_(new_signer()) {
    entry(ListOp::root, root_->key_text(), std::nullopt, "Root Mac",
          root_->sign_root(kOrigin, kAccount, "Root Mac"));
  }

  void device(ListOp op, const std::string& key, std::optional<std::string> link, std::optional<std::string> name) {
    entry(op, key, link, name,
          root_->sign_list_entry(kOrigin, kAccount, point(), word(op), key, link, name));
  }

  void share(ListOp op, std::optional<std::string> account, std::optional<std::string> root,
             std::optional<std::string> team) {
    auto made = root_->sign_share_entry(kOrigin, kAccount, point(), word(op), account, root, team);
    ListEntry e = next(op, made);
    e.account_id = std::move(account);
    e.root = std::move(root);
    e.team_id = std::move(team);
    entries.push_back(std::move(e));
    statements.push_back(tovrel::connect::device_key::share_list_message(
        kOrigin, kAccount, entries.size(), previous_, word(op), entries.back().account_id.value_or("-"),
        entries.back().root.value_or("-"), entries.back().team_id.value_or("-"), root_->key_text()));
    previous_ = made->entry_hash;
  }

  const AccountSigner& root() const { return *root_; }

  std::vector<ListEntry> entries;
  std::vector<dev::Bytes> statements;
  std::vector<dev::Bytes> signatures;

 private:
  static std::string_view word(ListOp op) { return tovrel_relay::api::kListOpWords[static_cast<std::size_t>(op)]; }
  ListPoint point() const { return ListPoint{entries.size() + 1, previous_}; }

  template <class Made>
  ListEntry next(ListOp op, const Made& made) {
    if (!made) throw std::runtime_error("an entry does not sign");
    ListEntry e;
    e.version = entries.size() + 1;
    e.op = op;
    e.by = root_->key_text();
    e.signature = dev::encode_b64(made->signature);
    signatures.push_back(made->signature);
    return e;
  }

  template <class Made>
  void entry(ListOp op, const std::string& key, std::optional<std::string> link, std::optional<std::string> name,
             const Made& made) {
    ListEntry e = next(op, made);
    e.key = key;
    e.link_hash = std::move(link);
    e.name = std::move(name);
    entries.push_back(std::move(e));
    statements.push_back(tovrel::connect::device_key::list_message(
        kOrigin, kAccount, entries.size(), previous_, word(op), key,
        entries.back().link_hash.value_or("-"), entries.back().name.value_or("-"), root_->key_text()));
    previous_ = made->entry_hash;
  }

  std::shared_ptr<const AccountSigner> root_;
  std::string previous_ = "-";
};

const List& full_list() {
  static const List list = [] {
    List l;
    const std::string link = dev::encode_b64(std::vector<std::uint8_t>(32, 7));
    const std::string peer_root = new_signer()->key_text();
    std::vector<std::string> stores, peers, kept;
    for (std::size_t i = 0; i < 4; ++i) stores.push_back(id("t_", i));
    for (std::size_t i = 0; i < 43; ++i) peers.push_back(id("acc_", 1000 + i));
    for (const auto& store : stores) l.share(ListOp::store, std::nullopt, std::nullopt, store);
    for (const auto& peer : peers) l.share(ListOp::peer, peer, peer_root, std::nullopt);
    for (const auto& store : stores)
      for (std::size_t p = 0; p < 32; ++p) l.share(ListOp::share, peers[p], std::nullopt, store);
    for (std::size_t i = 0; i < 8; ++i) {
      kept.push_back(new_signer()->key_text());
      l.device(ListOp::add, kept.back(), link, "Kept Mac " + std::to_string(i));
    }
    while (l.entries.size() < tovrel::connect::trust::kMaxGrowingVersion) {
      const std::string key = new_signer()->key_text();
      l.device(ListOp::add, key, link, "Passing Mac");
      l.device(ListOp::remove, key, std::nullopt, std::nullopt);
    }
    for (const auto& key : kept) l.device(ListOp::remove, key, std::nullopt, std::nullopt);
    for (const auto& store : stores)
      for (std::size_t p = 0; p < 32; ++p) l.share(ListOp::unshare, peers[p], std::nullopt, store);
    for (std::size_t p = 0; p < 42; ++p) l.share(ListOp::unpeer, peers[p], std::nullopt, std::nullopt);
    if (l.entries.size() != kEntries) throw std::runtime_error("the list is not 1,000 entries long");
    return l;
  }();
  return list;
}

// The floor: the root's key parsed once, one digest-verify context per signature, as a
// caller of OpenSSL alone would check 1,000 signatures of one key.
class BareVerifies {
 public:
  explicit BareVerifies(const List& list) : list_(list) {
    const dev::Bytes& point = list.root().public_key();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key_, EVP_PKEY_PUBLIC_KEY, params) != 1)
      throw std::runtime_error("the root key does not parse");
    EVP_PKEY_CTX_free(ctx);
  }
  ~BareVerifies() { EVP_PKEY_free(key_); }
  BareVerifies(const BareVerifies&) = delete;
  BareVerifies& operator=(const BareVerifies&) = delete;

  void run() {
    for (std::size_t i = 0; i < list_.statements.size(); ++i) {
      const auto& message = list_.statements[i];
      const auto& signature = list_.signatures[i];
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
                      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
      EVP_MD_CTX_free(ctx);
      if (!ok) throw std::runtime_error("a bare verify fails");
    }
  }

 private:
  const List& list_;
  EVP_PKEY* key_ = nullptr;
};

void BM_VerifyDeviceList(benchmark::State& state) {
  const List& list = full_list();
  BareVerifies bare(list);
  const auto root = list.root().public_key();
  tovrel::bench::against_floor(
      state, kGoal,
      [&] {
        auto verified = tovrel::connect::trust::verify_list(kOrigin, kAccount, root, list.entries);
        if (!verified || verified->entry_count != kEntries) throw std::runtime_error("the list does not verify");
        benchmark::DoNotOptimize(verified);
      },
      [&] { bare.run(); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}
BENCHMARK(BM_VerifyDeviceList)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
