/*
 * Checks the owner's sentences against full expected texts and runs one draft through a matching
 * and then a changed vault epoch.
 */
#include "app/desktop_app/brain_host.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::brain_host {
namespace {

using vault::bouncer_host::BouncerHostChange;
using vault::bouncer_host::HostKind;

TEST(BrainHostText, NamesTheAddressWithoutBlanksOrTrailingSlashes) {
  BouncerHostChange own;
  own.kind = HostKind::OwnServer;
  own.url = "  https://brain.example///  ";
  EXPECT_EQ(changed_text(false, own),
            "The bouncer brain now runs on your server at https://brain.example. The bouncer gate still decides on "
            "this computer.");
  EXPECT_EQ(changed_text(true, own), "The bouncer brain now trains on your server at https://brain.example.");
  BouncerHostChange connect;
  connect.kind = HostKind::Connect;
  connect.url = "https://connect.example/";
  EXPECT_EQ(changed_text(true, connect), "The bouncer brain now trains at Tovrel Connect (https://connect.example).");
  // A default change has the kind ThisMac, so no address appears.
  EXPECT_EQ(changed_text(false, BouncerHostChange{}), "The bouncer brain runs on this computer again.");
}

TEST(BrainHostDraft, LivesOnlyWhileItsSheetIsOpenForTheUnlockedVault) {
  BouncerHostFlows flows;
  flows.draft.emplace();
  // Epoch{1} sets the first byte to 1 and the other 31 to zero, so it differs from Epoch{2} in one
  // byte.
  flows.draft->epoch = Epoch{1};
  bool open = true;
  keep_draft(flows, open, Epoch{1});
  EXPECT_TRUE(flows.draft);
  EXPECT_TRUE(open);
  keep_draft(flows, open, Epoch{2});  // another vault now
  EXPECT_FALSE(flows.draft);
  EXPECT_FALSE(open);
}

}  // namespace
}  // namespace tovrel::desktop::brain_host
