// Every command body; the table in table.cpp names them.
#pragma once

#include "app/commands/call.h"

namespace pelvarix::commands::body {

// Stacks, notebooks and tags.
Outcome list_stacks(Call& c);
// Each body here has the shape of dispatcher.h's Body: it reads its arguments through the Call,
// and it returns either JSON text or the text of the failure. The table pairs each body with a
// name and says whether it runs inline or on the worker pool.
Outcome create_stack(Call& c);
Outcome rename_stack(Call& c);
Outcome delete_stack(Call& c);
Outcome list_notebooks(Call& c);
Outcome create_notebook(Call& c);
Outcome rename_notebook(Call& c);
Outcome move_notebook_to_stack(Call& c);
Outcome set_default_notebook(Call& c);
Outcome delete_notebook(Call& c);
Outcome list_tags(Call& c);
Outcome create_tag(Call& c);
// Its body checks the new name before it renames anything, so a refused name changes nothing. It
// answers once the first batch of the notes' rows is written; the rest are written later through
// the shell.
Outcome rename_tag(Call& c);
Outcome set_tag_parent(Call& c);
// Like rename_tag, it answers after the first batch, and the notes lose the tag in later batches.
Outcome delete_tag(Call& c);

// Note lists, figures and reminders.
Outcome list_notes(Call& c);
Outcome count_notes(Call& c);
Outcome counts(Call& c);
Outcome backlinks(Call& c);
Outcome list_task_notes(Call& c);
Outcome list_versions(Call& c);
Outcome reminder_check(Call& c);
Outcome data_dir(Call& c);

// Notes.
Outcome get_note(Call& c);
Outcome create_note(Call& c);
Outcome update_note(Call& c);
Outcome add_tag_to_note(Call& c);
Outcome trash_note(Call& c);
Outcome restore_note(Call& c);
Outcome delete_note_forever(Call& c);
Outcome empty_trash(Call& c);
Outcome duplicate_note(Call& c);
Outcome snapshot_note(Call& c);
Outcome restore_version(Call& c);

// Attachments.
Outcome list_attachments(Call& c);
Outcome add_attachment(Call& c);
Outcome add_attachment_from_path(Call& c);
Outcome remove_attachment(Call& c);
Outcome open_attachment(Call& c);
Outcome save_attachment_as(Call& c);
Outcome set_attachment_recognition(Call& c);
Outcome set_attachment_annotations(Call& c);
Outcome pending_recognition(Call& c);

// Templates and saved searches.
Outcome list_templates(Call& c);
Outcome create_template(Call& c);
Outcome delete_template(Call& c);
Outcome list_saved_searches(Call& c);
Outcome create_saved_search(Call& c);
Outcome delete_saved_search(Call& c);

// Mail settings.
Outcome mail_settings(Call& c);
Outcome save_mail_settings(Call& c);

// Commands of the sync, mail, web clipping, import and export subsystems.
Outcome account_login(Call& c);
Outcome cancel_login(Call& c);
Outcome account_status(Call& c);
Outcome account_logout(Call& c);
Outcome sync_now(Call& c);
Outcome share_note(Call& c);
Outcome unshare_note(Call& c);
Outcome move_notebook_to_space(Call& c);
Outcome server_request(Call& c);
Outcome leave_space(Call& c);
Outcome live_url(Call& c);
Outcome check_mail_now(Call& c);
// Needs url and fullPage, while notebookId may be absent. It answers with the clipped note as
// JSON.
Outcome clip_url(Call& c);
Outcome import_files(Call& c);
// Answers with the number of exported notes as decimal text, not with the notes themselves.
Outcome export_notes(Call& c);

}  // namespace pelvarix::commands::body
