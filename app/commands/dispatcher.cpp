/*
 * Builds a name index from command_table() once. invoke() runs Inline specs directly on the
 * caller's thread and hands Async specs to the shell's run_task with the request held in a shared
 * pointer. run_command() wraps the body in a Call, answers its outcome, and turns any exception
 * into an "Interner Fehler" failure. announce() peeks early at list_notes, count_notes and
 * cancel_login requests, and dispatch() answers names the table lacks.
 */
#include "app/commands/dispatcher.h"

#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "core/json/value.h"

namespace pelvarix::commands {

void run_command(const CommandSpec& spec, const Context& ctx, Request& request) {
  // The exception's text is kept, and the request is answered after the handlers, outside the try.
  std::string failure;
  try {
    Call call(ctx, request);
    Outcome out = spec.body(call);
    if (out.ok()) {
      request.responder.succeed(std::move(out).value());
    } else {
      request.responder.fail(std::move(out).error());
    }
    return;
  } catch (const std::bad_alloc&) {
    failure = "Interner Fehler: Speicher erschöpft";
  } catch (const std::exception& e) {
    failure = std::string("Interner Fehler: ") + e.what();
  } catch (...) {
    failure = "Interner Fehler: unbekannte Ausnahme";
  }
  request.responder.fail(std::move(failure));
}

const CommandSpec* find_command(std::string_view name) {
  // The static index is built once, on first use. Its keys are views of the table's names. For a
  // repeated name, emplace keeps the first spec.
  static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
    return m;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool invoke(const Context& ctx, Request&& request) {
  const CommandSpec* spec = find_command(request.name);
  if (spec == nullptr) return false;
  if (spec->way != Way::Async) {
    // The request is moved out only after its spec is found, so a false return leaves the caller's
    // request intact.
    Request owned = std::move(request);
    run_command(*spec, ctx, owned);
    return true;
  }
  // Sharing lets the copied task own the request. If run_task throws, the request is still
  // reachable here and is answered with a failure.
  auto owned = std::make_shared<Request>(std::move(request));
  try {
    ctx.shell->run_task([spec, ctx, owned] { run_command(*spec, ctx, *owned); });
  } catch (const std::exception& e) {
    owned->responder.fail(std::string("Interner Fehler: ") + e.what());
  } catch (...) {
    owned->responder.fail("Interner Fehler: unbekannte Ausnahme");
  }
  return true;
}

void announce(const Context& ctx, const Request& request) {
  const bool cancel = request.name == "cancel_login";
  // Only these three names are looked at, and only while state exists; bytes payloads and
  // arguments that fail to parse are ignored.
  if (ctx.state == nullptr || (request.name != "list_notes" && request.name != "count_notes" && !cancel)) return;
  const std::string* args = std::get_if<std::string>(&request.args);
  if (args == nullptr) return;
  auto parsed = json::parse(*args);
  if (!parsed.ok() || !parsed->is_object()) return;
  if (cancel) {
    // A malformed name is refused when the request runs.
    const json::Value* attempt = parsed->find("attempt");
    if (attempt != nullptr && attempt->is_string()) ctx.state->cancel_login(attempt->s);
    return;
  }
  const json::Value* ticket = parsed->find(kListTicket);
  if (ticket == nullptr) return;
  // A malformed number is refused when the request runs.
  if (auto n = json::read_i64(*ticket); n.ok()) ctx.state->list_request_arrived(*n);
}

void dispatch(const Context& ctx, Request request) {
  if (!invoke(ctx, std::move(request))) {
    // invoke() leaves an unknown request untouched.
    request.responder.fail(unknown_command_text(request.name));  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace pelvarix::commands
