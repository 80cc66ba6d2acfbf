// The provider catalogue, its checks, the suggestions it makes for items, and the hosts of
// URLs in text (namespace tovrel::vault::providers). See the headers under vault/providers/.
#pragma once

#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/suggestion.hpp"
#include "vault/providers/urls.hpp"
