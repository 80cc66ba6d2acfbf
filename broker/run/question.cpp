/*
 * Reduces a run to SHA-256 digests. Both functions put a fixed tag and then their fields into one
 * Digester, so the order of the add calls is part of the result: moving, adding or dropping a
 * field gives other digests.
 */
#include "broker/run/question.hpp"

#include "broker/run/road.hpp"
#include "common/crypto.hpp"

namespace tovrel::broker::run {

namespace {

// A digest over length-prefixed texts.
class Digester {
 public:
  // The length goes in first, as eight little-endian bytes, so "ab", "c" and "a", "bc" hash
  // differently.
  Digester& add(std::string_view text) {
    const std::uint64_t n = text.size();
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
    sha_.update(length);
    sha_.update(crypto::view(text));
    return *this;
  }
  approvals::Digest finish() { return sha_.finish(); }

 private:
  crypto::Sha256 sha_;
};

}  // namespace

approvals::Digest baseline_digest(const Basis& basis) {
  Digester d;
  d.add("run-baseline");
  // The vectors run in parallel: `revisions` and `declarations` need an entry for each item.
  for (std::size_t i = 0; i < basis.items.size(); ++i) {
    d.add(std::to_string(basis.items[i])).add(std::to_string(basis.revisions[i]));
    const auto& decl = basis.declarations[i];
    d.add(decl ? decl->history_detail() + "|" + decl->project : "none");
  }
  d.add(basis.cwd.native()).add(basis.project ? basis.project->key : "");
  for (const auto& [name, hosts] : basis.provider_hosts) {
    d.add(name);
    for (const auto& h : hosts) d.add(h);
  }
  // An absent value still adds a field, as a fixed word.
  d.add(basis.binding.value_or("refused"));
  d.add(basis.admission ? std::to_string(*basis.admission) : "no admission");
  return d.finish();
}

approvals::Digest request_digest(const approvals::PendingRun& run) {
  Digester d;
  d.add("run-request").add(run.agent).add(run.cwd).add(run.purpose).add(run.user_request);
  for (const auto& a : run.command) d.add(a);
  for (const auto id : run.question.item_ids) d.add(std::to_string(id));
  return d.finish();
}

}  // namespace tovrel::broker::run
