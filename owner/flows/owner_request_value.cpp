// The special members of OwnerRequest: each one visits every kind, so they are built once, here.
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::owner_check {

OwnerRequest::OwnerRequest() = default;
OwnerRequest::OwnerRequest(OwnerRequest&&) noexcept = default;
OwnerRequest& OwnerRequest::operator=(OwnerRequest&&) noexcept = default;
OwnerRequest::~OwnerRequest() = default;

}  // namespace tovrel::desktop::owner_check
