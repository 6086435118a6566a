// The network model's tests script the user-side terminal of the models
// library under its test name.
#pragma once

#include "orva/models/user_terminal.h"

namespace orva::models::testing {

using ScriptTerminal = UserTerminal;
using orva::models::message;
using orva::models::OnClearing;
using orva::models::OnSetup;
using orva::models::Received;

} // namespace orva::models::testing
