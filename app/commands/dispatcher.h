// The command dispatcher: matches the 65 command names, runs synchronous
// commands on the caller's thread and asynchronous ones on the worker pool,
// and answers every handled request exactly once.
#pragma once

#include <span>
#include <string_view>

#include "app/commands/call.h"

namespace pelvarix::commands {

// Inline commands run on the caller's thread, Async ones on the worker pool.
enum class Way { Inline, Async };

using Body = Outcome (*)(Call&);

struct CommandSpec {
  std::string_view name;
  Way way;
  Body body;
};

// The 65 commands.
std::span<const CommandSpec> command_table();
// The command of exactly this name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Takes over and answers the request when its name is one of the 65 and
// returns true; returns false and leaves the request untouched otherwise.
bool invoke(const Context& ctx, Request&& request);

// invoke(), answering "Command {name} not found" for an unknown name.
void dispatch(const Context& ctx, Request request);

// Runs a command's body and answers its outcome; an exception becomes a
// failure beginning "Interner Fehler: ".
void run_command(const CommandSpec& spec, const Context& ctx, Request& request);

}  // namespace pelvarix::commands
