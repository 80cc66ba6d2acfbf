#include "desktop/sync_worker/relay_devices.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::sync::relay {

void LinkQr::wipe() {
  ::tovrel::wipe(cells.data(), cells.size());
  cells.clear();
  n = 0;
}

std::optional<LinkQr> LinkQr::of(std::string_view text) {
  // QRencode wants a terminated string; the zeroed buffer's last byte ends it.
  SecretBytes data = SecretBytes::zeroed(text.size() + 1);
  std::copy(text.begin(), text.end(), data.data());
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(reinterpret_cast<const char*>(data.data()), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  LinkQr qr;
  qr.n = static_cast<std::uint32_t>(code->width);
  const std::size_t count = static_cast<std::size_t>(qr.n) * qr.n;
  qr.cells.resize(count);
  for (std::size_t i = 0; i < count; ++i) qr.cells[i] = code->data[i] & 1;
  ::tovrel::wipe(code->data, count);  // the modules spell the link's secret
  return qr;
}

AddMac AddMac::make(std::string vault, std::optional<std::string> error, Clock::time_point now) {
  AddMac a;
  a.vault = std::move(vault);
  a.error = std::move(error);
  a.next_poll = now + kLinkPollEvery;
  return a;
}

void AddMac::forget_link() {
  if (link) ::tovrel::wipe(link->link.data(), link->link.size());
  link.reset();
  qr.reset();
}

const devices::PendingLink* AddMac::request(std::uint64_t number) const {
  auto it = std::ranges::find(requests, number, &devices::PendingLink::id);
  return it == requests.end() ? nullptr : &*it;
}

void AddMac::drop_request(std::uint64_t number) { std::erase_if(requests, [&](const auto& r) { return r.id == number; }); }

}  // namespace tovrel::desktop::ui::sync::relay
