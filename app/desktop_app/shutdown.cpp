#include "app/desktop_app/app.hpp"
#include "broker/run/browser_fill.hpp"
#include "owner/flows/task.hpp"

namespace tovrel::desktop {
namespace {

constexpr std::chrono::seconds kTasksEnd{3};

}  // namespace

void DesktopApp::on_exit() {
  // Joins that wait for another device are withdrawn first: the relay's, then this computer's
  // join of an account, whose withdrawal gets two seconds before the app goes on.
  relay_join_cancel();
  if (account)
    if (auto cancel = account->live.end_join()) cancel->wait_for(std::chrono::seconds(2));
  stop_sync();
  cli.stop();  // ends every command-line session; queued requests are answered "stopped"
  broker::browser_fill::set_waker(nullptr);
  browser.host.stop();  // stops the socket; held secrets are wiped
  platform.stop();
  stop_companion();
  if (node_host) node_host->stop();  // its open proxy sessions end with "the node stopped"
  (void)owner.session.lock_ending_runs(approval_queue(), owner::owner_store::kStopReason);
  reset_account_screen();
  erase_typed_secrets();
  floating_.reset();  // the floating window closes with its toolkit context
  if (questions_worker) {
    questions_worker->stop();  // joins its eight threads
    questions_worker.reset();
  }
  if (auto centre = std::move(notifications)) centre->stop();
  if (auto* queue = approval_queue()) queue->set_notifier(nullptr);  // the window goes next
  if (flows.questions) {
    flows.questions->stop();
    flows.questions.reset();
  }
  if (flows.lifecycle) {
    flows.lifecycle->stop();
    flows.lifecycle.reset();
  }
  if (learning_stop) learning_stop->store(true, std::memory_order_release);
  if (model_server) model_server->shutdown();
  if (updater) {
    updater->stop();
    updater->install_at_quit();
  }
  // The window's tasks get a moment to end, with their requests, before the program exits.
  (void)owner_check::tasks_ended_within(kTasksEnd);
}

}  // namespace tovrel::desktop
