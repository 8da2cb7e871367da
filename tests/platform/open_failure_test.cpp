// What the user reads when the system's opener opens nothing, from the
// opener's error and the file's content type.
#include "app/window/open_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace pelvarix::platform {
namespace {

TEST(OpenFailure, NoProgramIsSaidPlainlyAndAPdfGetsTheViewer) {
  // Copied into a std::string so each case's text can be either this fixed text or the opener's
  // own message.
  const std::string no_program = kNoProgramText;
  struct Case {
    const char* what;
    GQuark domain;
    int code;
    const char* message;
    const char* content_type;
    std::string text;
    bool viewer;
  };
  // NOT_SUPPORTED gives kNoProgramText whatever the message's language, so the match is on domain
  // and code, not on wording. The viewer is offered only for application/pdf, not for a desktop
  // entry, octet-stream or an unknown type. Other codes pass the opener's message through
  // unchanged and never offer the viewer, even for a PDF.
  const Case cases[] = {
      {"no program for a PDF", G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
       "No application is registered as handling this file", "application/pdf", no_program, true},
      {"no program for a desktop entry", G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
       "No application is registered as handling this file", "application/x-desktop", no_program, false},
      {"no program for unknown bytes", G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
       "No application is registered as handling this file", "application/octet-stream", no_program, false},
      {"no program, type not known", G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
       "No application is registered as handling this file", nullptr, no_program, false},
      {"no program, the system's message in German", G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
       "Keine Anwendung ist für die Handhabung dieser Datei registriert", "application/pdf", no_program, true},
      {"a program that does not start", G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to execute child process",
       "application/pdf", "Failed to execute child process", false},
      {"a file that went away", G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Datei oder Verzeichnis nicht gefunden",
       "application/pdf", "Datei oder Verzeichnis nicht gefunden", false},
  };
  for (const auto& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.message);
    const state::OpenFailure got = open_failure(error, c.content_type);
    // The error is freed before the checks, so these comparisons rely on OpenFailure holding its
    // own copy of the message.
    g_error_free(error);
    EXPECT_EQ(got.message, c.text) << c.what;
    EXPECT_EQ(got.offer_viewer, c.viewer) << c.what;
  }
  // A null error gets a fixed fallback text and no viewer, even for a PDF.
  EXPECT_EQ(open_failure(nullptr, "application/pdf").message, "unbekannter Fehler");
  EXPECT_FALSE(open_failure(nullptr, "application/pdf").offer_viewer);
}

}  // namespace
}  // namespace pelvarix::platform
