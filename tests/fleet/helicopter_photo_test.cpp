// The helicopter photo over HTTP with the real file manager: a created
// photo shown by its attachment id, that id sent back on update keeping it, another record's attachment id
// never taken as the photo, and the removal of the photo.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fleet/helicopters/helicopter_handler.hpp"
#include "helicopter_file_fixture.hpp"
#include "../files/cleanup_race.hpp"

namespace helicopterphoto {
namespace {

namespace json = boost::json;

class HelicopterPhotoTest : public fleettest::HelicopterFileTest {
 protected:
  void SetUp() override {
    HelicopterFileTest::SetUp();
    photo_handler_ = std::make_shared<fleet::HelicopterHandler>(helicopter_service_);
    photo_handler_->WithFileManagerService(service_).WithFileStorage(storage_);
    auto v1 = photo_router_.Group("/api/v1");
    auto* auth = accounts_->Service();
    fleet::HelicopterRouteFile(photo_handler_, {identity::AuthRequired(auth), [auth](std::string key) {
                                                  return identity::PermissionRequired(auth, key);
                                                }})(v1);
    photo_server_ = std::make_unique<testhttp::TestServer>(photo_router_);
    admin_ = accounts_->SignIn("photo@x.test", fleet::HelicopterPermissionKeys());
  }
  void TearDown() override {
    photo_server_.reset();
    HelicopterFileTest::TearDown();
  }

  testhttp::Answer Send(std::string_view method, const std::string& path, const std::string& body) {
    return testhttp::AsJSON(testhttp::Do(photo_server_->port(), method, "/api/v1/helicopters" + path,
                                         {admin_.AccessCookieHeader(), {"Content-Type", "application/json"}}, body));
  }
  testhttp::Answer Photo(const std::string& id, const std::string& file_uuid) {
    return Send("PATCH", "/update/" + id,
                R"({"data":{"type":"helicopter_update","id":")" + id + R"(","attributes":{"file_uuid":")" +
                    file_uuid + R"("}}})");
  }
  std::int64_t Photos() { return Count("SELECT COUNT(*) FROM attachments WHERE ref_type = 'helicopter_photo'"); }

  testauth::SignedIn admin_;
  std::shared_ptr<fleet::HelicopterHandler> photo_handler_;
  kernel::http::Router photo_router_;
  std::unique_ptr<testhttp::TestServer> photo_server_;
};

TEST_F(HelicopterPhotoTest, ThePhotoIsKeptReplacedOnlyByItsOwnAttachmentAndRemoved) {
  const files::File file = StoredFile(Root(), "photo.jpg");
  auto made = Send("POST", "/create",
                   R"({"data":{"type":"helicopter","attributes":{"designation":"C1","identifier":"D-HPHO",)"
                   R"("type":"EC135","file_uuid":")" +
                       file.id.ToString() + R"("}}})");
  ASSERT_EQ(made.status, 201) << json::serialize(made.body);
  const auto& foto = made.body.at("data").at("attributes").at("foto");
  const std::string attachment = testhttp::Str(foto.at("uuid"));
  const std::string id = testhttp::Str(made.body.at("data").at("id"));
  EXPECT_FALSE(attachment.empty());
  EXPECT_NE(attachment, file.id.ToString());
  EXPECT_TRUE(foto.at("download_url").is_string());
  EXPECT_TRUE(foto.as_object().contains("original_size_bytes"));
  EXPECT_EQ(Photos(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE id = ? AND file_id = ?",
                  {Id::Parse(attachment).value(), file.id}),
            1);

  // The read shows the same attachment id, and its author by id and name.
  auto read = Send("GET", "/get/" + id, "");
  ASSERT_EQ(read.status, 200) << json::serialize(read.body);
  const auto& shown = read.body.at("data").at("attributes");
  EXPECT_EQ(testhttp::Str(shown.at("foto").at("uuid")), attachment);
  EXPECT_EQ(testhttp::Str(shown.at("created_by").at("id")), admin_.user.id.ToString());
  EXPECT_EQ(testhttp::Str(shown.at("created_by").at("name")), "First Last");

  // Sent back as it was shown, the photo stays.
  auto kept = Photo(id, attachment);
  ASSERT_EQ(kept.status, 200) << json::serialize(kept.body);
  EXPECT_EQ(testhttp::Str(kept.body.at("data").at("attributes").at("foto").at("uuid")), attachment);
  EXPECT_EQ(Photos(), 1);

  // Another record's attachment is no photo of this helicopter: the value
  // names a file, and there is no such file.
  const fleet::Helicopter other = MakeHelicopter("Other");
  const Id foreign = Attachment(other);
  auto refused = Photo(id, foreign.ToString());
  EXPECT_EQ(refused.status, 400) << json::serialize(refused.body);
  EXPECT_EQ(testhttp::Str(testhttp::FirstError(refused).at("detail")), "file not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters WHERE foto_attachment_id = ?", {Id::Parse(attachment).value()}),
            1);

  auto removed = Photo(id, "");
  ASSERT_EQ(removed.status, 200) << json::serialize(removed.body);
  EXPECT_FALSE(removed.body.at("data").at("attributes").as_object().contains("foto"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters WHERE foto_attachment_id IS NOT NULL AND id = ?",
                  {Id::Parse(id).value()}),
            0);
}

// Eight rounds of the orphan clean-up racing an update that makes an
// orphaned file the helicopter's photo, the update started a little later
// each round. Whichever wins: the photo is set and its file active with its
// objects, or the update is refused as for a file id naming no file and the
// photo stays; no helicopter ever names a photo whose file is gone.
TEST_F(HelicopterPhotoTest, APhotoSetWhileTheCleanupRemovesItsFileIsKeptOrRefused) {
  const fleet::Helicopter helicopter = MakeHelicopter("Racer");
  const std::string id = helicopter.id.ToString();
  int set = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const files::File file = StoredFile(Root(), "race-" + std::to_string(round) + ".jpg");
    ASSERT_TRUE(pool_->Exec(ctx_, filestest::kOrphanedLongAgo, {file.id}));
    testhttp::Answer updated;
    auto cleaned = filestest::CleanupRacing(*service_, ctx_, round, [&] { updated = Photo(id, file.id.ToString()); });
    ASSERT_TRUE(cleaned) << cleaned.error().Message();
    EXPECT_EQ(cleaned->failed, 0);
    const auto row = Reload(file);
    if (updated.status == 200) {
      ++set;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters h JOIN attachments a ON a.id = h.foto_attachment_id "
                      "WHERE h.id = ? AND a.file_id = ?",
                      {helicopter.id, file.id}),
                1);
      EXPECT_EQ(row.lifecycle_status, "active");
      EXPECT_TRUE(ObjectExists(file.object_key));
    } else {
      ASSERT_EQ(updated.status, 400) << json::serialize(updated.body);
      EXPECT_EQ(testhttp::Str(testhttp::FirstError(updated).at("detail")), "file not found");
      EXPECT_EQ(row.lifecycle_status, "deleted");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE file_id = ?", {file.id}), 0);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters h JOIN attachments a ON a.id = h.foto_attachment_id "
                    "JOIN file_files f ON f.id = a.file_id WHERE f.lifecycle_status = 'deleted'"),
              0);
  }
  RecordProperty("photos_that_won", set);
}

}  // namespace
}  // namespace helicopterphoto
