// Feeds arbitrary answer bodies of the app to the AutoFill answer readers and, where they
// read, to the passkey checks, as a compromised or broken app could send them.
// libFuzzer flags: -max_len=1100000
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/autofill/identity_sync.hpp"
#include "helpers/autofill/passkey_checks.hpp"

using namespace tovrel::helpers::autofill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)answer_failure(bytes);
  if (auto a = decode_answer<PasskeyAssertAnswer>(bytes)) (void)check_assertion(*a, "example.com", {1, 2, 3});
  if (auto r = decode_answer<PasskeyRegisterAnswer>(bytes)) (void)check_registration(*r, "example.com");
  if (auto c = decode_answer<OneTimeCodeAnswer>(bytes)) (void)check_code(*c);
  if (auto i = decode_answer<IdentitiesAnswer>(bytes)) {
    if (make_identities(*i).size() > kMaxIdentities) __builtin_trap();
  }
  (void)decode_answer<FillListAnswer>(bytes);
  (void)decode_answer<PasskeyListAnswer>(bytes);
  (void)decode_answer<LoginSecretAnswer>(bytes);
  return 0;
}
