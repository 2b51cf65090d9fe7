// The file manager's vocabularies, error values and record constructors.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "files/errors.hpp"
#include "files/records.hpp"
#include "kernel/uuid.hpp"

namespace {

using files::CanTransitionFileStatus;
using files::TimePoint;

// Checks the 64 combinations of eight values against the allowed set, so a pair added to the table
// by mistake fails just as a missing one does. The empty and the unknown status must allow no move
// in either direction, and no status may move to itself.
TEST(FileStatus, TransitionTableAllowsExactlyItsSevenPairs) {
  const std::array statuses{"uploaded", "processing", "validated", "ready", "failed", "trashed", "", "archived"};
  const std::set<std::pair<std::string, std::string>> allowed{
      {"uploaded", "processing"}, {"uploaded", "failed"},  {"processing", "validated"}, {"processing", "failed"},
      {"validated", "ready"},     {"validated", "failed"}, {"ready", "trashed"},
  };
  for (const char* from : statuses) {
    for (const char* to : statuses) {
      EXPECT_EQ(CanTransitionFileStatus(from, to), allowed.count({from, to}) == 1) << from << " -> " << to;
    }
  }
  // The older spellings and any case or blanks around them.
  EXPECT_TRUE(CanTransitionFileStatus(" Pending ", "UPLOADING"));
  // "uploading" reads as "processing", so this is the allowed pair processing to failed.
  EXPECT_TRUE(CanTransitionFileStatus("uploading", "failed"));
  // Once ready, a file can only be trashed; "failed" and "trashed" lead nowhere.
  EXPECT_FALSE(CanTransitionFileStatus("ready", "failed"));
  EXPECT_FALSE(CanTransitionFileStatus("failed", "processing"));
}

// Only NormalizeFileStatus translates the older spellings: "pending" becomes "uploaded" and
// "uploading" becomes "processing". The other two trim and lower-case, and the lifecycle one turns
// a blank into "temp". Unknown words pass through, so a normalised status is not yet a valid one.
TEST(FileStatus, Normalisers) {
  struct Case {
    std::string in, status, lifecycle, intent;
  } cases[] = {
      {"  Pending ", "uploaded", "pending", "pending"},
      {"UPLOADING", "processing", "uploading", "uploading"},
      {"Ready", "ready", "ready", "ready"},
      {"archived", "archived", "archived", "archived"},
      {" \t ", "", "temp", ""},
      {"Orphan_Pending", "orphan_pending", "orphan_pending", "orphan_pending"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::NormalizeFileStatus(c.in), c.status) << c.in;
    EXPECT_EQ(files::NormalizeFileLifecycleStatus(c.in), c.lifecycle) << c.in;
    EXPECT_EQ(files::NormalizeFileUploadIntentStatus(c.in), c.intent) << c.in;
  }
}

TEST(FileErrors, FixedValuesComparedByIdentityEvenWhenWrapped) {
  // The pairs hold references, so the comparisons below use the values the functions return and
  // not copies made for the table.
  const std::pair<const kernel::Error&, const char*> table[] = {
      {files::ErrDuplicateName(), "duplicate name in target folder"},
      {files::ErrInvalidMove(), "invalid folder move"},
      {files::ErrInvalidFileStatusTransition(), "invalid file status transition"},
      {files::ErrUploadObjectNotFound(), "uploaded object not found in storage"},
      {files::ErrFileNotReadyForAttachment(), "file is not ready for attachment"},
  };
  for (const auto& [err, text] : table) {
    EXPECT_EQ(err.Message(), text);
    // Wrapping keeps the identity of the inner error, while equal text does not create it. Callers
    // therefore have to test with Is and not by comparing messages.
    EXPECT_TRUE(kernel::Error::Wrap("move", err).Is(err)) << text;
    EXPECT_FALSE(kernel::Error(text).Is(err)) << "a value with the same text is another value: " << text;
  }
  EXPECT_FALSE(files::ErrFileNotFound().Is(files::ErrFolderNotFound()));
}

// A valid message whose text fields are padded with blanks, so the tests can see them trimmed.
// attributes is left unset; each test spoils or adds what it needs.
files::FileProcessingOutboundMessage Message() {
  files::FileProcessingOutboundMessage m;
  m.id = "  msg-1 ";
  m.body = {'{', '}'};
  m.message_group_id = " file-processing ";
  m.deduplication_id = " d1 ";
  return m;
}

TEST(FileProcessingOutbox, ConstructorChecksInOrderAndFillsDefaults) {
  EXPECT_EQ(files::NewFileProcessingOutboxMessage({}, nullptr).error().Message(), "outbound message is required");
  // Both id and body are missing here. The id message must win, which fixes the order of the
  // checks.
  auto blank = Message();
  blank.id = "  ";
  blank.body.clear();
  EXPECT_EQ(files::NewFileProcessingOutboxMessage({}, &blank).error().Message(), "outbound message id is required");
  auto empty = Message();
  empty.body.clear();
  EXPECT_EQ(files::NewFileProcessingOutboxMessage({}, &empty).error().Message(), "outbound message body is required");

  auto plain = Message();
  // A default time counts as not given, so available_at is filled in. The row's own id is left
  // empty.
  auto row = files::NewFileProcessingOutboxMessage({}, &plain);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->message_id, "msg-1");
  EXPECT_EQ(row->kind, "file_manager.processing");
  EXPECT_EQ(row->job_type, "file_processing");
  // Unset attributes are stored as the JSON text null, not as an empty object, so that reading
  // back can tell the two apart.
  EXPECT_EQ(std::string(row->attributes.begin(), row->attributes.end()), "null");
  EXPECT_EQ(row->message_group_id, "file-processing");
  EXPECT_EQ(row->deduplication_id, "d1");
  EXPECT_EQ(row->status, "pending");
  EXPECT_NE(row->available_at, TimePoint{});
  EXPECT_TRUE(row->id.Empty());

  auto tagged = Message();
  // These four attributes also fill columns of the row, trimmed: " custom.kind " becomes the kind
  // "custom.kind". They replace the defaults checked above.
  tagged.attributes = std::map<std::string, std::string>{
      {"message_kind", " custom.kind "}, {"job_type", "thumb"}, {"correlation_id", " c-1 "}, {"trace_id", "t<1>"}};
  // Any time other than the default is kept as given; this one lies 438,000 hours after the epoch.
  const TimePoint at = TimePoint{} + std::chrono::hours(24 * 365 * 50);
  row = files::NewFileProcessingOutboxMessage(at, &tagged);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->kind, "custom.kind");
  EXPECT_EQ(row->job_type, "thumb");
  EXPECT_EQ(row->correlation_id, "c-1");
  EXPECT_EQ(row->trace_id, "t<1>");
  EXPECT_EQ(row->available_at, at);

  // And back, as the relay reads it.
  row->message_id = "msg-1";
  auto back = files::OutboundMessage(&*row);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->id, "msg-1");
  EXPECT_EQ(back->body, tagged.body);
  // The stored attributes keep their blanks, unlike the columns taken from them, so the map comes
  // back equal to the original. The angle brackets in the trace id survive the JSON round trip
  // too.
  EXPECT_EQ(back->attributes, tagged.attributes);
  EXPECT_EQ(back->message_group_id, "file-processing");
}

TEST(FileProcessingOutbox, ReverseConversionRefusesBrokenRows) {
  EXPECT_EQ(files::OutboundMessage(nullptr).error().Message(), "file processing outbox message is required");
  files::FileProcessingOutboxMessage row;
  row.message_id = "m";
  row.body = {'x'};
  // JSON that is cut off, an array instead of an object, and a value that is not a string. The id
  // and body are valid here, so the refusal comes from the attributes.
  for (std::string attributes : {"{\"a\":", "[1]", "{\"a\":1}"}) {
    row.attributes.assign(attributes.begin(), attributes.end());
    EXPECT_FALSE(files::OutboundMessage(&row).has_value()) << attributes;
  }
  row.attributes.clear();
  // With the attributes empty, the blank id is reported before the empty body, the same order as
  // in the constructor.
  row.message_id = " ";
  row.body.clear();
  EXPECT_EQ(files::OutboundMessage(&row).error().Message(), "message id is required");
  row.message_id = "m";
  EXPECT_EQ(files::OutboundMessage(&row).error().Message(), "message body is required");
  std::string null = "null";
  row.attributes.assign(null.begin(), null.end());
  row.body = {'x'};
  auto out = files::OutboundMessage(&row);
  ASSERT_TRUE(out.has_value());
  // A stored null comes back as no attributes at all, not as an empty map.
  EXPECT_FALSE(out->attributes.has_value());
}

TEST(FileStatusEvent, ConstructorChecksIdsFirstThenTheStatus) {
  const auto id = kernel::uuidv7::MustNew();
  // The first case is wrong in three ways and the second in two, so each message shows which check
  // comes first. "archived" passes the normaliser unchanged and is refused only here.
  struct Case {
    files::Id file, user;
    std::string status;
    const char* error;
  } cases[] = {
      {{}, {}, "bogus", "file id must be uuid bytes"},
      {id, {}, "bogus", "user id must be uuid bytes"},
      {id, id, "archived", "invalid status"},
      {id, id, "", "invalid status"},
  };
  for (const auto& c : cases) {
    auto event = files::NewFileStatusRealtimeEvent({.file_id = c.file, .user_id = c.user, .status = c.status});
    ASSERT_FALSE(event.has_value()) << c.error;
    EXPECT_EQ(event.error().Message(), c.error);
  }
  // The status is normalised before it is checked, so " Pending " is accepted as "uploaded". A
  // blank failure reason becomes empty, a missing occurred_at is filled in, and the event starts
  // out undelivered.
  auto event = files::NewFileStatusRealtimeEvent(
      {.file_id = id, .user_id = id, .status = " Pending ", .name = " a.pdf ", .failure_reason = " \t"});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->status, "uploaded");
  EXPECT_EQ(event->name, "a.pdf");
  EXPECT_EQ(event->failure_reason, "");
  EXPECT_NE(event->occurred_at, TimePoint{});
  EXPECT_FALSE(event->delivered_at.has_value());
}

}  // namespace
