// Action rules for cloud and deployment command lines: aws, terraform and tofu,
// fly and flyctl, heroku, stripe, vercel and wrangler.
//
// Every rule takes the arguments after the program word, is pure, never fails, and
// answers "not a read", "not a known change", "not certain" or Change for whatever it
// does not list. A read rule says only that the command is a candidate for read; the
// classifier still requires plain arguments.
#pragma once

#include "broker/action_kind/kind.hpp"

namespace tovrel::broker::action_kind {

ActionKind aws(Args args);
bool aws_certain(Args args);

// terraform and tofu.
bool terraform(Args args);
bool terraform_certain(Args args);

// fly and flyctl.
bool fly(Args args);
bool fly_change(Args args);

bool heroku(Args args);
bool heroku_change(Args args);

bool stripe(Args args);
bool stripe_change(Args args);

ActionKind vercel(Args args);
bool vercel_certain(Args args);

bool wrangler(Args args);
bool wrangler_change(Args args);

}  // namespace tovrel::broker::action_kind
