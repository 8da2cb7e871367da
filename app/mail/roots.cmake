# Writes the mail client's built-in root certificates into a C++ source at
# configure time: Mozilla's set of web roots as Debian's ca-certificates
# package ships it (not the machine's own store, which may hold local CAs).
set(PELVARIX_MAIL_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of the PEM root certificates built into the mail client")
file(GLOB PELVARIX_MAIL_ROOT_FILES "${PELVARIX_MAIL_ROOTS_DIR}/*.crt")
list(SORT PELVARIX_MAIL_ROOT_FILES)
list(LENGTH PELVARIX_MAIL_ROOT_FILES PELVARIX_MAIL_ROOT_COUNT)
if(PELVARIX_MAIL_ROOT_COUNT LESS 10)
  message(FATAL_ERROR "No root certificates in ${PELVARIX_MAIL_ROOTS_DIR} (install ca-certificates)")
endif()
set(roots_src "// Generated from ${PELVARIX_MAIL_ROOTS_DIR}; do not edit.\n#include <cstddef>\n\n")
string(APPEND roots_src "namespace pelvarix::mail {\nextern const char* const kBuiltinRoots[];\nextern const std::size_t kBuiltinRootCount;\n")
string(APPEND roots_src "const char* const kBuiltinRoots[] = {\n")
foreach(f IN LISTS PELVARIX_MAIL_ROOT_FILES)
  file(READ "${f}" pem)
  string(APPEND roots_src "R\"pem(${pem})pem\",\n")
endforeach()
string(APPEND roots_src "};\nconst std::size_t kBuiltinRootCount = ${PELVARIX_MAIL_ROOT_COUNT};\n}  // namespace pelvarix::mail\n")
set(PELVARIX_MAIL_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/mail_roots.cpp)
file(WRITE ${PELVARIX_MAIL_ROOTS_CPP}.tmp "${roots_src}")
file(COPY_FILE ${PELVARIX_MAIL_ROOTS_CPP}.tmp ${PELVARIX_MAIL_ROOTS_CPP} ONLY_IF_DIFFERENT)
