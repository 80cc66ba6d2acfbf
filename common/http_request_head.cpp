#include "common/http_request_head.hpp"

namespace tovrel::http {

RequestHead::RequestHead(std::string_view method, std::string_view path) {
  for (auto piece : {method, std::string_view(" "), path, std::string_view(" HTTP/1.1\r\n")}) pieces_.push_back(piece);
}

void RequestHead::header(std::string_view name, std::string_view value, std::string_view more) {
  for (auto piece : {name, std::string_view(": "), value, more, std::string_view("\r\n")}) pieces_.push_back(piece);
}

SecretBytes RequestHead::finish(std::string_view body) const {
  std::size_t total = 2 + body.size();
  for (auto piece : pieces_) total += piece.size();
  auto out = SecretBytes::with_capacity(total);
  for (auto piece : pieces_) out.append(piece);
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace tovrel::http
