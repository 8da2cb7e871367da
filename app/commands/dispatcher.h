// The command dispatcher: matches the 66 command names, runs synchronous
// commands on the caller's thread and asynchronous ones on the worker pool,
// and answers every handled request exactly once.
#pragma once

#include <span>
#include <string_view>

#include "app/commands/call.h"

namespace pelvarix::commands {

// The argument by which the note list numbers its list_notes and
// count_notes requests, higher for a newer selection.
inline constexpr std::string_view kListTicket = "listTicket";
// The answer of such a request that a higher number replaced; the page,
// which asked for the newer list, drops it.
inline constexpr std::string_view kListReplacedText = "Durch eine neuere Liste ersetzt";

// Inline commands run on the caller's thread, Async ones on the worker pool.
enum class Way { Inline, Async };

using Body = Outcome (*)(Call&);

struct CommandSpec {
  std::string_view name;
  Way way;
  Body body;
};

// The 66 commands.
std::span<const CommandSpec> command_table();
// The command of exactly this name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Takes over and answers the request when its name is one of the 66 and
// returns true; returns false and leaves the request untouched otherwise.
bool invoke(const Context& ctx, Request&& request);

// Tells the state what a request changes as soon as it arrives: the note
// list's number of a request, so that the reads of the requests it
// replaces stop while it waits for its turn, and a sign-in's cancel, so
// that the sign-in ends whatever runs before the cancel's turn. Shells call
// it before queueing a request.
void announce(const Context& ctx, const Request& request);

// invoke(), answering unknown_command_text() for an unknown name.
void dispatch(const Context& ctx, Request request);

// Runs a command's body and answers its outcome; an exception becomes a
// failure beginning "Interner Fehler: ".
void run_command(const CommandSpec& spec, const Context& ctx, Request& request);

}  // namespace pelvarix::commands
