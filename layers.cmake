# The layers of the C++ code: for each folder, the folders its files may
# include from (besides their own). Each folder of core/ and app/ is one
# library that links exactly these; cmake/check_layers.cmake refuses an
# include of core/, app/, server/ or tools/ that this map does not allow,
# and a relative include that leaves its folder.
set(PELVARIX_LAYER_FOLDERS
  core/util core/html core/store core/search core/json core/enex core/export core/mail core/clip
  app/state app/sync app/mail app/clip app/commands app/background app/platform app/secrets app/window app
  server/src tools/datagen tools/devhost)

set(PELVARIX_USES_core/util "")
set(PELVARIX_USES_core/html core/util)
# The store sanitises note HTML and takes a note's task counts and
# thumbnail from it.
set(PELVARIX_USES_core/store core/html core/util)
set(PELVARIX_USES_core/search core/store core/util)
# The record and argument readers know the store's records and the search's query.
set(PELVARIX_USES_core/json core/search core/store core/util)
set(PELVARIX_USES_core/enex core/html core/store core/util)
set(PELVARIX_USES_core/export core/enex core/html core/store core/util)
# The mail settings are kept in the store as JSON.
set(PELVARIX_USES_core/mail core/html core/json core/store core/util)
set(PELVARIX_USES_core/clip core/html core/util)

set(PELVARIX_USES_app/state core/json core/mail core/store core/util)
set(PELVARIX_USES_app/sync app/state core/html core/json core/store core/util)
set(PELVARIX_USES_app/mail app/state core/html core/mail core/store core/util)
# The page fetch reports transfer failures in the sync client's words.
set(PELVARIX_USES_app/clip app/state app/sync core/clip core/html core/store core/util)
set(PELVARIX_USES_app/commands app/state app/sync app/mail app/clip
  core/clip core/enex core/export core/html core/json core/mail core/search core/store core/util)
set(PELVARIX_USES_app/background app/state app/sync app/mail core/json core/mail core/store core/util)
# The shell's logic without GTK, the Secret Service, and the GTK window.
set(PELVARIX_USES_app/platform app/commands app/state core/json core/store core/util)
set(PELVARIX_USES_app/secrets app/state)
set(PELVARIX_USES_app/window app/platform app/secrets app/background app/commands app/state core/store core/util)
# app/main.cpp
set(PELVARIX_USES_app app/window)

# The sync server shares the JSON records, the SQLite wrapper, the store's
# error type and file digest with the desktop, and the HTML reader for
# shared notes and calendars.
set(PELVARIX_USES_server/src core/html core/json core/store core/util)
set(PELVARIX_USES_tools/datagen core/json core/store core/util)
set(PELVARIX_USES_tools/devhost app/platform app/commands app/state core/store core/util)
