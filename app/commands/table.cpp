/*
 * Lists every command the dispatcher knows and hands the list out as a span through command_table.
 * Each entry pairs a name with a Way and the body function that handles the command. Nine entries
 * are Async: the login, sync round, sharing, spaces, server-request, mail-check and clip commands.
 * All others, cancel_login among them, are Inline; what each way means is left to the dispatcher.
 * The names are the same strings that request_limits matches exactly, so a command that takes
 * large bodies needs an entry there as well.
 */
#include <array>

#include "app/commands/bodies.h"
#include "app/commands/dispatcher.h"

namespace pelvarix::commands {
namespace {

using enum Way;

// All 66 slots are filled. Adding a command means raising the count too: one initializer too many
// does not compile, and a count above the entries leaves default-initialized specs at the end.
constexpr std::array<CommandSpec, 66> kTable{{
    {"list_stacks", Inline, body::list_stacks},
    {"create_stack", Inline, body::create_stack},
    {"rename_stack", Inline, body::rename_stack},
    {"delete_stack", Inline, body::delete_stack},
    {"list_notebooks", Inline, body::list_notebooks},
    {"create_notebook", Inline, body::create_notebook},
    {"rename_notebook", Inline, body::rename_notebook},
    {"move_notebook_to_stack", Inline, body::move_notebook_to_stack},
    {"set_default_notebook", Inline, body::set_default_notebook},
    {"delete_notebook", Inline, body::delete_notebook},
    {"list_tags", Inline, body::list_tags},
    {"create_tag", Inline, body::create_tag},
    {"rename_tag", Inline, body::rename_tag},
    {"set_tag_parent", Inline, body::set_tag_parent},
    {"delete_tag", Inline, body::delete_tag},
    {"list_notes", Inline, body::list_notes},
    {"count_notes", Inline, body::count_notes},
    {"counts", Inline, body::counts},
    {"get_note", Inline, body::get_note},
    {"create_note", Inline, body::create_note},
    {"update_note", Inline, body::update_note},
    {"add_tag_to_note", Inline, body::add_tag_to_note},
    {"trash_note", Inline, body::trash_note},
    {"restore_note", Inline, body::restore_note},
    {"delete_note_forever", Inline, body::delete_note_forever},
    {"empty_trash", Inline, body::empty_trash},
    {"duplicate_note", Inline, body::duplicate_note},
    {"backlinks", Inline, body::backlinks},
    {"list_task_notes", Inline, body::list_task_notes},
    {"list_versions", Inline, body::list_versions},
    {"snapshot_note", Inline, body::snapshot_note},
    {"restore_version", Inline, body::restore_version},
    {"list_attachments", Inline, body::list_attachments},
    {"add_attachment", Inline, body::add_attachment},
    {"add_attachment_from_path", Inline, body::add_attachment_from_path},
    {"remove_attachment", Inline, body::remove_attachment},
    {"open_attachment", Inline, body::open_attachment},
    {"save_attachment_as", Inline, body::save_attachment_as},
    {"set_attachment_recognition", Inline, body::set_attachment_recognition},
    {"set_attachment_annotations", Inline, body::set_attachment_annotations},
    {"pending_recognition", Inline, body::pending_recognition},
    {"list_templates", Inline, body::list_templates},
    {"create_template", Inline, body::create_template},
    {"delete_template", Inline, body::delete_template},
    {"list_saved_searches", Inline, body::list_saved_searches},
    {"create_saved_search", Inline, body::create_saved_search},
    {"delete_saved_search", Inline, body::delete_saved_search},
    {"data_dir", Inline, body::data_dir},
    {"reminder_check", Inline, body::reminder_check},
    {"live_url", Inline, body::live_url},
    {"import_files", Inline, body::import_files},
    {"export_notes", Inline, body::export_notes},
    {"account_status", Inline, body::account_status},
    {"account_logout", Inline, body::account_logout},
    {"account_login", Async, body::account_login},
    {"cancel_login", Inline, body::cancel_login},
    {"sync_now", Async, body::sync_now},
    {"share_note", Async, body::share_note},
    {"unshare_note", Async, body::unshare_note},
    {"move_notebook_to_space", Async, body::move_notebook_to_space},
    {"server_request", Async, body::server_request},
    {"leave_space", Async, body::leave_space},
    {"mail_settings", Inline, body::mail_settings},
    {"save_mail_settings", Inline, body::save_mail_settings},
    {"check_mail_now", Async, body::check_mail_now},
    {"clip_url", Async, body::clip_url},
}};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const CommandSpec> command_table() { return kTable; }

}  // namespace pelvarix::commands
