// Reading the body of a command request: the command's size limit and read
// failures, through the same GIO stream type that WebKit hands the shell.
// (GIO comes with the tests' link to the Secret Service library.)
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "app/commands/request_limits.h"
#include "app/window/gio_body.h"
#include "app/platform/ipc.h"
#include "tests/commands/command_fixture.h"

// A GIO input stream that hands out its chunks and then fails, as a
// connection does when it breaks in the middle of a body.
struct BrokenStream {
  // parent must stay the first member. The reinterpret_cast in broken_stream_read and
  // G_INPUT_STREAM in broken_stream both treat a BrokenStream* as a GInputStream* at the same
  // address.
  GInputStream parent;
  // Not owned: points at the test's deque, which must outlive the stream. Reads consume it from
  // the front, so the test sees what was left unread.
  std::deque<std::string>* chunks;
};
// GObject needs the class struct to begin with the parent class struct, for the same reason parent
// comes first in BrokenStream.
struct BrokenStreamClass {
  GInputStreamClass parent_class;
};
// G_DEFINE_TYPE produces broken_stream_get_type and expects broken_stream_class_init and
// broken_stream_init under exactly these names.
G_DEFINE_TYPE(BrokenStream, broken_stream, G_TYPE_INPUT_STREAM)

static gssize broken_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<BrokenStream*>(stream);
  // Once the chunks run out, every read fails with CONNECTION_CLOSED instead of returning 0. The
  // reader therefore never sees a clean end of stream, and an empty deque fails on the very first
  // read.
  if (self->chunks->empty()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "Verbindung abgebrochen");
    return -1;
  }
  std::string& chunk = self->chunks->front();
  // A read never spans two chunks. With count 4096 and a 70000-byte front chunk it copies 4096
  // bytes and leaves 65904 for the next read.
  const size_t n = std::min<size_t>(count, chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  // A used-up chunk is popped so the next read starts on the following chunk, or fails if none is
  // left.
  if (chunk.empty()) self->chunks->pop_front();
  return static_cast<gssize>(n);
}
static void broken_stream_class_init(BrokenStreamClass* klass) {
  // Only read_fn is overridden, so synchronous reads of the GInputStream land in
  // broken_stream_read.
  G_INPUT_STREAM_CLASS(klass)->read_fn = broken_stream_read;
}
static void broken_stream_init(BrokenStream*) {}

namespace pelvarix::testing {
namespace {

using commands::kMiB;
using platform::BodyFailure;
using platform::BodySource;

GInputStream* broken_stream(std::deque<std::string>* chunks) {
  auto* s = static_cast<BrokenStream*>(g_object_new(broken_stream_get_type(), nullptr));
  // chunks is set after g_object_new, so the stream must not be read before broken_stream returns
  // it.
  s->chunks = chunks;
  return G_INPUT_STREAM(s);
}

GInputStream* memory_stream(const std::string& bytes) {
  // g_memdup2 gives the stream its own copy, freed with g_free, so the caller's string may go away
  // afterwards.
  return g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                             static_cast<gssize>(bytes.size()), g_free);
}

// Endless zeros; counts what was asked of it.
class Endless final : public BodySource {
 public:
  // Fills the whole buffer on every call and never reports an end, so only the reader's limit can
  // stop it. reads and given record how much was asked of it.
  Result<size_t, std::string> read(char* buffer, size_t size) override {
    ++reads;
    std::memset(buffer, 0, size);
    given += size;
    return size;
  }
  int reads = 0;
  uint64_t given = 0;
};

// The text ends with the message broken_stream_read sets, so the failure carries the stream's own
// error after a fixed prefix.
const std::string kReadFailed = "Die Anfrage konnte nicht gelesen werden: Verbindung abgebrochen";

TEST(IpcBody, ADeclaredLengthAboveTheLimitIsRefusedBeforeReading) {
  Endless in;
  auto body = platform::read_request_body("get_note", in, 100 * kMiB);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), (BodyFailure{413, "Die Anfrage an get_note ist zu groß (höchstens 1 MiB)"}));
  // No read at all: the declared length alone exceeds get_note's limit, which the expected message
  // gives as 1 MiB.
  EXPECT_EQ(in.reads, 0);
}

TEST(IpcBody, AnUndeclaredBodyStopsBeingReadAtTheLimit) {
  struct Case {
    const char* command;
    uint64_t limit;
  } cases[] = {{"counts", 1 * kMiB}, {"plugin:dialog|open", 1 * kMiB}, {"export_notes", 16 * kMiB}};
  for (const auto& c : cases) {
    Endless in;
    auto body = platform::read_request_body(c.command, in, std::nullopt);
    ASSERT_FALSE(body.ok()) << c.command;
    EXPECT_EQ(body.error().status, 413);
    // The bound lets given pass the limit by at most 65536 bytes, room for the last read that
    // crosses it. For counts that is 1 * kMiB + 65536 bytes.
    EXPECT_LE(in.given, c.limit + 65536) << c.command;
  }
}

TEST(IpcBody, ABodyUpToTheLimitIsReadWhole) {
  const std::string bytes(kMiB, 'a');
  platform::GioBodySource in(memory_stream(bytes));
  // The declared size equals kMiB bytes, get_note's limit, and is still accepted, so the limit is
  // inclusive.
  auto body = platform::read_request_body("get_note", in, bytes.size());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body.value(), bytes);
  // A source over a null stream reads as an empty body, not as a failure.
  platform::GioBodySource none(nullptr);
  EXPECT_EQ(platform::read_request_body("counts", none, std::nullopt).value(), "");
}

TEST(IpcBody, AFailedReadIsAFailureNotTheEnd) {
  for (const std::deque<std::string>& start :
       {std::deque<std::string>{}, std::deque<std::string>{"{\"id\":"}, std::deque<std::string>{"x", "y"}}) {
    std::deque<std::string> chunks = start;
    platform::GioBodySource in(broken_stream(&chunks));
    auto body = platform::read_request_body("get_note", in, std::nullopt);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), (BodyFailure{400, kReadFailed}));
  }
}

class IpcAttachmentBody : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // SetUp creates a note so add_attachment has one to attach to. note_ keeps its id from the
    // answer.
    note_ = str(parse(ok("create_note", R"({"note":{"title":"Mit Anhang"}})")), "id");
  }
  // Note id, file name and MIME type travel in headers; only the file bytes travel in the body.
  commands::Headers headers() const { return {{"x-note-id", note_}, {"x-name", "bild.png"}, {"x-mime", "image/png"}}; }
  int64_t attachments() { return scalar("SELECT COUNT(*) FROM attachments"); }
  std::string note_;
};

TEST_F(IpcAttachmentBody, ATruncatedAttachmentIsNotStored) {
  // 71000 bytes arrive, then the stream fails while 200000 were declared.
  std::deque<std::string> chunks{std::string(70000, 'P'), std::string(1000, 'N')};
  platform::GioBodySource in(broken_stream(&chunks));
  auto request = platform::command_request("add_attachment", in, 200000, "application/octet-stream", headers());
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error(), (BodyFailure{400, kReadFailed}));
  // The failure comes from command_request, before send, so no row may exist.
  EXPECT_EQ(attachments(), 0);
}

TEST_F(IpcAttachmentBody, AWholeAttachmentIsStored) {
  const std::string bytes(70000, 'P');
  platform::GioBodySource in(memory_stream(bytes));
  auto request = platform::command_request("add_attachment", in, bytes.size(), "application/octet-stream", headers());
  ASSERT_TRUE(request.ok());
  const auto answer = send(std::move(request).value());
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(attachments(), 1);
  // The stored size equals the byte count, showing the binary body arrived whole.
  EXPECT_EQ(scalar("SELECT size FROM attachments"), 70000);
}

TEST_F(IpcAttachmentBody, JsonBodiesBecomeArguments) {
  platform::GioBodySource in(memory_stream(""));
  // An empty JSON body declared as 0 bytes becomes the argument text "{}", so the command still
  // receives an object.
  auto request = platform::command_request("counts", in, 0, "application/json", {});
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(std::get<std::string>(request.value().args), "{}");
  EXPECT_TRUE(send(std::move(request).value()).ok);
}

}  // namespace
}  // namespace pelvarix::testing
