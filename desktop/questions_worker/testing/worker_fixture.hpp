// A questions worker's shared state over a real vault file in the slot, an approval queue
// and no relay: the start of the worker's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/questions_worker/shared.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions::worker::testing {

// Moves the test vault into a slot and gives it back afterwards, so the file is unlocked once.
class SlotVault {
 public:
  SlotVault() : slot(std::make_shared<vault::VaultSlot>()) {}

  vault::testing::TestVault file;
  SharedVaultSlot slot;

  // Puts an unlocked opening of the file into the slot; each call after the first opens the
  // file again, with a new epoch.
  void fill() {
    std::lock_guard lock(slot->mutex);
    slot->vault.reset();
    if (filled_) file.reopen();
    filled_ = true;
    slot->vault.emplace(std::move(file.vault()));
  }

  // The binding of the open vault for `team_id` (no relay member).
  Active binding(std::string team_id) {
    std::lock_guard lock(slot->mutex);
    Active active;
    active.team_id = std::move(team_id);
    active.vault_path = slot->vault->path();
    active.vault_id = slot->vault->epoch();
    active.device.uuid = "this-mac";
    active.device.name = "Ada's Mac";
    return active;
  }

  // The reasons of the worker's activity entries, oldest first.
  std::vector<std::pair<std::string, std::string>> activity() {
    std::lock_guard lock(slot->mutex);
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = slot->vault->connection();
    if (!conn) return out;
    auto statement = (*conn)->prepare("SELECT agent_name, reason FROM activity WHERE operation = ?1 ORDER BY id");
    if (!statement) return out;
    statement->bind(1, kActivityOperation);
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      out.emplace_back(statement->column_text(0), statement->column_text(1));
    }
    return out;
  }

 private:
  bool filled_ = false;
};

inline std::shared_ptr<Shared> make_shared_state(const SharedVaultSlot& slot, WorkerSettings settings = {}) {
  return std::make_shared<Shared>(std::make_shared<ApprovalQueue>(), slot, nullptr, std::move(settings));
}

}  // namespace tovrel::questions::worker::testing
