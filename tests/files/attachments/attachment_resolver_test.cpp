// The attachment resolver and the lifecycle hooks against MariaDB: a file id
// waited for while the worker processes it, refusals, a cancelled request,
// attachment ids of other records, and the hooks with and without lifecycle
// operations.
#include "files/attachments/attachment_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "files/errors.hpp"
#include "files/service_fixture.hpp"

namespace {

using files::Id;
namespace resolver = files::attachmentresolver;

// An attachment service without lifecycle operations.
class NoLifecycle final : public files::AttachmentService {
 public:
  // The inner service is borrowed and must outlive this object. Calls are passed on unchanged, but
  // just the AttachmentService methods are offered, so lifecycle operations of the inner service
  // cannot be reached through it.
  explicit NoLifecycle(files::AttachmentService* inner) : inner_(inner) {}
  kernel::Result<files::Attachment> CreateAttachment(const kernel::Context& c,
                                                     const files::CreateAttachmentParams& p) override {
    ++creates;
    return inner_->CreateAttachment(c, p);
  }
  kernel::Result<std::optional<files::Attachment>> GetAttachmentByID(const kernel::Context& c, const Id& id) override {
    // Lets the hook test show that a swap gave up before it looked at an attachment.
    ++reads;
    return inner_->GetAttachmentByID(c, id);
  }
  kernel::Result<files::Page<files::Attachment>> ListAttachmentsByReference(
      const kernel::Context& c, const files::ListAttachmentsParams& p) override {
    return inner_->ListAttachmentsByReference(c, p);
  }
  kernel::Result<std::optional<files::File>> GetFileByID(const kernel::Context& c, const Id& id) override {
    return inner_->GetFileByID(c, id);
  }
  // Plain ints are enough, because the helper threads in these tests work on the stores or the
  // cancel source and never call this object.
  int reads = 0;
  int creates = 0;

 private:
  files::AttachmentService* inner_;
};

class ResolverTest : public filestest::ServiceTest {
 protected:
  resolver::Params FileParams(const files::File& f) {
    return {.file_manager = service_.get(),
            .raw_file_id = " " + f.id.ToString() + " ",
            .ref_type = "user_photo",
            .ref_id = "u-1",
            .actor_id = actor_};
  }
  // The worker's moves to "ready" after delay, on a thread of its own.
  std::thread ReadyLater(const files::File& f, std::chrono::milliseconds delay) {
    // The id is copied because the thread may outlive the caller's reference. The fixture itself
    // is captured by pointer, so the thread must be joined before the test ends.
    return std::thread([this, id = f.id, delay] {
      std::this_thread::sleep_for(delay);
      // The order matters: a transition names the status it expects to find, so "validated" can
      // follow only once "processing" is in place. The final "ready" is written straight to the
      // table.
      for (auto [from, to] : {std::pair{"uploaded", "processing"}, std::pair{"processing", "validated"}}) {
        (void)file_store_->TransitionStatus(ctx_, {.id = id, .expected_from = from, .to = to});
      }
      (void)pool_->Exec(ctx_, "UPDATE file_files SET status = 'ready' WHERE id = ?", {id});
    });
  }
  // An error that is not a refusal comes back with its message, so a failed comparison shows what
  // really happened.
  std::string Code(const kernel::Error& err) {
    const auto* r = resolver::AsResolveError(err);
    return r ? r->Code() : "(not a refusal) " + err.Message();
  }
};

TEST_F(ResolverTest, AFileIdIsWaitedForUntilTheFileIsReady) {
  auto folder = Folder("Photos");
  auto file = StoredFile(folder, "me.png", "uploaded");
  // The file is still "uploaded" when Resolve starts, and the two seconds make sure that its first
  // attempt comes too early.
  auto worker = ReadyLater(file, std::chrono::seconds(2));
  NoLifecycle counting(service_.get());
  auto params = FileParams(file);
  params.file_manager = &counting;
  auto id = resolver::Resolve(ctx_, params);
  // Joined before the first ASSERT, since a failed one returns at once and destroying a thread
  // that is still joinable terminates the program.
  worker.join();
  ASSERT_TRUE(id) << id.error().Message();
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is an attachment id at all.
  ASSERT_TRUE(*id);
  EXPECT_GT(counting.creates, 1);  // asked again after each wait
  auto attachment = service_->GetAttachmentByID(ctx_, **id);
  ASSERT_TRUE(attachment && *attachment);
  EXPECT_EQ((*attachment)->file_id, file.id);
  EXPECT_EQ((*attachment)->ref_type, "user_photo");

  // Asked again: the existing link, not a second one.
  auto same = resolver::Resolve(ctx_, FileParams(file));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(**same, **id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(ResolverTest, RefusalsAndTheEndOfTheRequest) {
  auto folder = Folder("Photos");
  // "failed" is treated as final, in contrast to "uploaded" and "processing", which are worth
  // waiting for.
  auto failed = StoredFile(folder, "bad.png", "failed");
  NoLifecycle counting(service_.get());
  auto failed_params = FileParams(failed);
  failed_params.file_manager = &counting;
  auto refused = resolver::Resolve(ctx_, failed_params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "cannot_resolve_from_file");
  EXPECT_EQ(counting.creates, 1);  // refused at the first attempt, without a wait
  EXPECT_EQ(refused.error().Message(), "cannot resolve attachment from file_id");

  // The client goes away while the file is still being processed.
  auto waiting = StoredFile(folder, "slow.png", "processing");
  // Shared between the thread and the request context, so it lives as long as either needs it.
  auto cancel = std::make_shared<kernel::CancelSource>();
  std::thread gone([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cancel->Cancel();
  });
  // Nothing moves this file on from "processing", so the wait is still running when the cancel
  // comes after 700 ms. The caller gets the cancellation itself, not a refusal about the file.
  auto ended = resolver::Resolve(ctx_.WithCancel(cancel), FileParams(waiting));
  gone.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(kernel::ErrCanceled())) << ended.error().Message();

  struct Case {
    std::string what;
    resolver::Params params;
    std::string code, text;
  };
  // The blank attachment id counts as not given, so the file id is looked at instead. The bad
  // attachment id is refused with no file manager set, so it is parsed before one is needed. The
  // field name from the params opens the message, as in "photo_id is invalid UUID", while the code
  // stays invalid_attachment_uuid.
  const std::vector<Case> cases = {
      {"nothing given", {.require_value = true}, "require_value", "attachment_id or file_id is required"},
      {"blank attachment id, bad file id", {.file_manager = service_.get(), .raw_attachment_id = "  ",
        .raw_file_id = "nope", .file_field = "file_uuid"}, "invalid_file_uuid", "file_uuid is invalid UUID"},
      {"bad attachment id", {.raw_attachment_id = "x", .attachment_field = "photo_id"}, "invalid_attachment_uuid",
       "photo_id is invalid UUID"},
      {"no file manager", {.raw_file_id = kernel::uuidv7::MustNew().ToString()}, "file_manager_unavailable",
       "file manager service is not configured"},
      {"unknown attachment", {.file_manager = service_.get(), .raw_attachment_id = kernel::uuidv7::MustNew().ToString()},
       "attachment_not_found", "attachment_id not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = resolver::Resolve(ctx_, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), c.code);
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // Without require_value, no input is a success with no id, where the first case above is a
  // refusal.
  auto nothing = resolver::Resolve(ctx_, {});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(ResolverTest, AnAttachmentIdMustBelongToTheRecord) {
  auto folder = Folder("Ops");
  auto file = StoredFile(folder, "ops.pdf");
  auto theirs = service_->CreateAttachment(
      ctx_, {.file_id = file.id, .ref_type = "hems_operational_file", .ref_id = "op-7", .actor_id = actor_});
  ASSERT_TRUE(theirs) << theirs.error().Message();

  resolver::Params params{.file_manager = service_.get(),
                          .raw_attachment_id = theirs->id.ToString(),
                          .ref_type = "user_photo",
                          .ref_id = "u-1"};
  // The attachment exists but hangs on op-7, not u-1. The answer has the same code as for an id
  // that does not exist.
  auto refused = resolver::Resolve(ctx_, params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "attachment_not_found");

  // The type is trimmed and lower-cased before it is compared with the stored
  // hems_operational_file.
  params.ref_type = " HEMS_Operational_File ";
  params.ref_id = "op-7";
  auto own = resolver::Resolve(ctx_, params);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(**own, theirs->id);
  // Without a file manager the parsed id is taken as it is.
  params.file_manager = nullptr;
  EXPECT_TRUE(resolver::Resolve(ctx_, params));
}

TEST_F(ResolverTest, HooksMarkTheNewFileActiveAndReconcileTheOld) {
  auto folder = Folder("Photos");
  auto old_file = StoredFile(folder, "old.png");
  auto new_file = StoredFile(folder, "new.png");
  auto old_link = service_->CreateAttachment(ctx_, {.file_id = old_file.id, .ref_type = "user_photo", .ref_id = "u"});
  auto new_link = service_->CreateAttachment(ctx_, {.file_id = new_file.id, .ref_type = "user_photo", .ref_id = "v"});
  ASSERT_TRUE(old_link && new_link);

  // The service without lifecycle operations: nothing happens.
  NoLifecycle plain(service_.get());
  // Puts all files in a known state, so that any write by the hook would show.
  Run("UPDATE file_files SET lifecycle_status = 'temp'");
  ASSERT_TRUE(files::syncAttachmentLifecycleSwap(ctx_, &plain, old_link->id, new_link->id, actor_));
  EXPECT_EQ(plain.reads, 0);
  EXPECT_EQ(Reload(new_file).lifecycle_status, "temp");

  // The old link was dropped by its record: its file is no longer referenced
  // through the record, but the attachment row still counts until removed.
  ASSERT_TRUE(attachment_store_->Delete(ctx_, old_link->id));
  // An empty old id stands for a record that had no attachment before, so just the new side is
  // handled.
  ASSERT_TRUE(files::syncAttachmentLifecycleSwap(ctx_, service_.get(), Id(), new_link->id, actor_));
  EXPECT_EQ(Reload(new_file).lifecycle_status, "active");
  // This variant takes file ids. The old file's one attachment row was deleted above, so
  // reconciling finds no reference and marks it orphan_pending.
  ASSERT_TRUE(files::syncFileLifecycleSwap(ctx_, service_.get(), old_file.id, new_file.id, actor_));
  EXPECT_EQ(Reload(old_file).lifecycle_status, "orphan_pending");

  // The set hook: one kept, one dropped.
  auto third = StoredFile(folder, "third.png");
  auto third_link = service_->CreateAttachment(ctx_, {.file_id = third.id, .ref_type = "op", .ref_id = "1"});
  ASSERT_TRUE(third_link);
  // Moves the times back a whole day, so a renewal is visible whatever the clock's precision, and
  // clears updated_by, so a later value must come from the hook.
  Run("UPDATE file_files SET attached_at = NOW(3) - INTERVAL 1 DAY, updated_by = NULL");
  const auto before = Reload(new_file).attached_at;
  // The first list is the set before the change, the second the set after it: new_link is in both,
  // third_link only in the first.
  ASSERT_TRUE(files::syncAttachmentLifecycleSet(ctx_, service_.get(), {new_link->id, third_link->id}, {new_link->id},
                                                actor_));
  EXPECT_GT(*Reload(new_file).attached_at, *before);  // renewed
  // The dropped one is reconciled: its attachment row still references the
  // file, so it stays active, written by the actor.
  EXPECT_EQ(Reload(third).lifecycle_status, "active");
  EXPECT_EQ(Reload(third).updated_by, actor_);
}

TEST_F(ResolverTest, TheWrapperAnswersRefusalsAsOneError) {
  struct Case {
    std::string what;
    resolver::Params params;
    int status;
    std::string title, detail, pointer;
  };
  // Bad input is answered with 422 and a fixed title, other failures with 400 and the title passed
  // by the caller. In the second case "x" is no UUID either, yet the missing file manager is
  // reported, so that check comes before parsing. The last id is well formed but matches no file,
  // and the service's own message becomes the detail.
  const std::vector<Case> cases = {
      {"require value", {.require_value = true}, 422, "Validation error", "attachment_id or file_id is required",
       "/data/attributes"},
      {"no file manager", {.raw_file_id = "x"}, 400, "Update failed",
       "file manager service is not configured", ""},
      {"bad file uuid", {.file_manager = service_.get(), .raw_file_id = "x", .file_field = "file_uuid"}, 422,
       "Validation error", "file_uuid is invalid UUID", "/data/attributes/file_uuid"},
      {"a file manager error", {.file_manager = service_.get(), .raw_file_id = kernel::uuidv7::MustNew().ToString(),
        .ref_type = "t", .ref_id = "1"}, 400, "Update failed", "file not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::http::Request req;
    kernel::http::Response res;
    // Built anew for each case, so status and body cannot be left over from the one before.
    kernel::http::Exchange ex(req, res, ctx_, std::make_shared<kernel::RequestValues>());
    auto r = files::resolveAttachmentIDFromInput(ex, "Update failed", c.params);
    // Tells the calling handler that the response is already written and that it must not go on.
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(res.status, c.status);
    auto doc = boost::json::parse(res.body).as_object();
    auto& errors = doc.at("errors").as_array();
    ASSERT_EQ(errors.size(), 1u);
    auto& e = errors[0].as_object();
    EXPECT_EQ(e.at("title").as_string(), c.title);
    EXPECT_EQ(e.at("detail").as_string(), c.detail);
    // The status inside the error object is a string, "422", while the response carries the
    // number.
    EXPECT_EQ(e.at("status").as_string(), std::to_string(c.status));
    EXPECT_TRUE(e.contains("code"));
    if (c.pointer.empty()) {
      // With no field to point at, "source" is left out altogether instead of holding an empty
      // pointer.
      EXPECT_FALSE(e.contains("source"));
    } else {
      EXPECT_EQ(e.at("source").at("pointer").as_string(), c.pointer);
    }
  }
}

}  // namespace
