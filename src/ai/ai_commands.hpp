// The AI back ends' commands and exit hook. They are declared with the command table
// (shell/commands.hpp) and the run events (shell/close_protocol.hpp), which bind them.
#pragma once

#include "shell/close_protocol.hpp"
#include "shell/commands.hpp"
