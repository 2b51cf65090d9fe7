// The /contacts routes over HTTP on a loopback server: the contact store and
// service on a fresh database, the file manager on a fresh moto bucket (the
// test plays the file worker by writing "ready" file rows), invitations into
// the e-mail outbox, an administrator and a staff member holding the user
// keys.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contact_fixture.hpp"
#include "core/email/serializer.hpp"
#include "directory/contact_routes.hpp"
#include "files/attachments/attachment.hpp"
#include "files/file_manager_service.hpp"
#include "files/file_repository.hpp"
#include "files/storage/storage_fixture.hpp"
#include "files/tree/folder.hpp"
#include "identity/auth_handler.hpp"
#include "identity/auth_routes.hpp"
#include "identity/auth_service.hpp"
#include "identity/guards.hpp"
#include "kernel/database_error.hpp"
#include "kernel/instant.hpp"
#include "support/at_once.hpp"
#include "support/instant_cases.hpp"
#include "support/server_support.hpp"

namespace {

namespace json = boost::json;
using kernel::Id;

using testhttp::Answer;

// A contact store that deletes the contact right before an update reaches
// it, when armed: a contact deleted between the handler's read and its write.
class VanishingRepository final : public directory::ContactRepository {
 public:
  // Shares ownership of the real store, to which the calls below are passed on unchanged;
  // UpdateContact is the one that differs.
  explicit VanishingRepository(std::shared_ptr<directory::ContactRepository> inner) : inner_(std::move(inner)) {}
  bool armed = false;

  kernel::Result<std::int64_t> BulkUpdateStatus(const kernel::Context& c, const std::vector<Id>& ids, bool a) override {
    return inner_->BulkUpdateStatus(c, ids, a);
  }
  kernel::Result<Id> CreateContact(const kernel::Context& c, const directory::CreateInput& in) override {
    return inner_->CreateContact(c, in);
  }
  kernel::Result<void> DeleteContact(const kernel::Context& c, const Id& id) override {
    return inner_->DeleteContact(c, id);
  }
  kernel::Result<std::optional<directory::ContactListItem>> GetContactByID(const kernel::Context& c,
                                                                           const Id& id) override {
    return inner_->GetContactByID(c, id);
  }
  kernel::Result<bool> IsActorAdmin(const kernel::Context& c) override { return inner_->IsActorAdmin(c); }
  kernel::Result<Page> ListContacts(const kernel::Context& c, const directory::ListFilter& f) override {
    return inner_->ListContacts(c, f);
  }
  kernel::Result<std::string> ResolveRoleCodeByID(const kernel::Context& c, const Id& id) override {
    return inner_->ResolveRoleCodeByID(c, id);
  }
  kernel::Result<void> UpdateChiefFlags(const kernel::Context& c, const Id& id,
                                        const directory::ProfilePatch& p) override {
    return inner_->UpdateChiefFlags(c, id, p);
  }
  // While armed, the contact is deleted through the inner store first and the update then runs
  // against a missing row. A failed delete is returned as it is, so a broken setup is not mistaken
  // for the answer to a vanished contact.
  kernel::Result<void> UpdateContact(const kernel::Context& c, const directory::UpdateInput& in) override {
    if (armed) {
      if (auto gone = inner_->DeleteContact(c, in.user_id); !gone) return gone;
    }
    return inner_->UpdateContact(c, in);
  }
  kernel::Result<void> UpdateContactRole(const kernel::Context& c, const Id& id, std::string_view code) override {
    return inner_->UpdateContactRole(c, id, code);
  }
  kernel::Result<void> UpdateContactStatus(const kernel::Context& c, const Id& id, bool a) override {
    return inner_->UpdateContactStatus(c, id, a);
  }
  kernel::Result<void> UpdateLicense(const kernel::Context& c, const Id& id, const std::optional<std::string>& l,
                                     const std::optional<std::string>& m) override {
    return inner_->UpdateLicense(c, id, l, m);
  }
  kernel::Result<void> UpdatePilotCategory(const kernel::Context& c, const Id& id, std::string_view cat) override {
    return inner_->UpdatePilotCategory(c, id, cat);
  }
  kernel::Result<void> UpdateResponsibleComplaints(const kernel::Context& c, const Id& id, bool v) override {
    return inner_->UpdateResponsibleComplaints(c, id, v);
  }
  kernel::Result<void> WithTransaction(const kernel::Context& c,
                                       const std::function<kernel::Result<void>(const kernel::Context&)>& fn) override {
    return inner_->WithTransaction(c, fn);
  }

 private:
  std::shared_ptr<directory::ContactRepository> inner_;
};

// The four permissions granted to both test roles. As administrator and clerk hold the same ones,
// a difference in their answers comes from the administrator check and not from the route guards.
const std::vector<std::string> kUserKeys = {"user.create", "user.read", "user.update", "user.delete"};

// Runs the routes on a real server while the test keeps hold of the parts behind them: the store
// can be armed, the inviter replaced and the pool made to fail between requests. Requests go in
// through Call and its wrappers; results are checked in the answer and, by the inherited helpers,
// in the tables.
class ContactHTTPTest : public contacttest::ContactTest {
 protected:
  void SetUp() override {
    contacttest::ContactTest::SetUp();
    if (HasFatalFailure()) return;
    auto cfg = storagetest::MotoConfig();
    cfg.AutoCreateBucket = true;
    // Kept so that the file rows written by ReadyFile name the same bucket the storage was opened
    // on.
    bucket_ = cfg.Bucket;
    auto storage = files::storage::NewFileObjectStorage(ctx_, cfg);
    ASSERT_TRUE(storage) << storage.error().Message();
    storage_ = *storage;
    file_store_ = std::make_shared<files::FileManagerFileRepository>(pool_);
    files::FileManagerServiceDependencies deps;
    deps.storage = storage_;
    // The same repository object serves as file store and as source of status events, so both work
    // on the same rows.
    deps.file_status_events = file_store_;
    file_manager_ = std::make_shared<files::FileManagerService>(
        std::make_shared<files::FileManagerFolderRepository>(pool_), file_store_,
        std::make_shared<files::FileManagerAttachmentRepository>(pool_), std::move(deps));

    for (const auto& role : {admin_, staff_}) {
      for (const auto& key : kUserKeys) {
        auto a = accounts_->Roles()->AssignPermission(ctx_, role.id, accounts_->Permission(key).id);
        ASSERT_TRUE(a.has_value()) << a.error().Message();
      }
    }
    // Both people are signed in once; their sessions are reused by the calls of the test.
    boss_in_ = accounts_->SignIn(boss_);
    clerk_in_ = accounts_->SignIn(clerk_);

    // Invitations into the outbox, with the set-password link configured.
    auto auth_cfg = testauth::TestAuthConfig();
    auth_cfg.SetPasswordURL = "http://localhost:5173/set-password";
    // A second auth service is built because the one inside accounts_ has no set-password address
    // and refuses to send invitations. It shares the repositories of accounts_, and that
    // repository is also its outbox, so an invitation ends up as a row the test can count.
    mailer_ = identity::NewAuthService(accounts_->Repo(), accounts_->Roles(), accounts_->Tokens(), nullptr,
                                       {.Config = auth_cfg,
                                        .EmailOutbox = accounts_->Repo(),
                                        .EmailSerializer = core::email::NewJSONSerializer("v1", false, "standard", ""),
                                        .DisableLegacyNoopEmailQueue = true});
    inviter_ = [this](const kernel::Context& c, const Id& id) { return mailer_->SendInviteSetPasswordForUser(c, id); };

    // The wrapper goes to the service while repo_ stays the plain store. Arming therefore affects
    // requests over HTTP but not the fixture's own Make.
    store_ = std::make_shared<VanishingRepository>(repo_);
    service_ = std::make_shared<directory::ContactService>(store_, nullptr);
    auto* auth = accounts_->Service();
    // The route gets a lambda that looks up inviter_ at the time of the call, not a copy of its
    // present value. A test can thus replace inviter_ after the server has started and the next
    // create uses the new one.
    directory::ContactRouteContext context{
        .guards = {identity::AuthRequired(auth),
                   [auth](std::string key) { return identity::PermissionRequired(auth, key); }},
        .contacts = service_,
        .file_manager = file_manager_,
        .storage = storage_,
        .inviter = [this](const kernel::Context& c, const Id& id) { return inviter_(c, id); }};
    auto v1 = router_.Group("/api/v1");
    directory::ContactRouteFile(context)(v1);
    auto handler = identity::NewAuthHandler(accounts_->ServicePtr());
    // Turns the directory's bases into the identity part's own type. An error is passed on instead
    // of becoming an empty list, so that a failed read is not shown as a pilot who has no bases.
    // The service is captured as a shared pointer, so the handler keeps it alive.
    handler->WithPilotDULBases([service = service_](const kernel::Context& c, const Id& id)
                                   -> kernel::Result<std::vector<identity::PilotDULBase>> {
      auto bases = directory::PilotDULBases(*service, c, id);
      if (!bases) return std::unexpected(bases.error());
      std::vector<identity::PilotDULBase> out;
      for (auto& b : *bases) out.push_back({b.id, b.name, b.category});
      return out;
    });
    identity::registerAuthRoutes(v1, handler, auth);
    // Started last, when the router holds both the contact and the auth routes.
    server_ = std::make_unique<testhttp::TestServer>(router_);
  }

  void TearDown() override {
    // The server is taken down before the base class cleans up, so that no handler is left running
    // on a database that is going away.
    server_.reset();
    contacttest::ContactTest::TearDown();
  }

  // Sends one request with the session cookie of the given person, or of the administrator when
  // none is given. The path is relative to /api/v1, and the body goes out as it is, which lets
  // tests send broken JSON.
  Answer Call(std::string_view method, const std::string& path, const std::string& body = "",
              const testauth::SignedIn* who = nullptr) {
    const auto& as = who ? *who : boss_in_;
    auto reply = testhttp::Do(server_->port(), method, "/api/v1" + path,
                              {as.AccessCookieHeader(), {"Content-Type", "application/json"}}, body);
    return testhttp::AsJSON(reply);
  }
  // Wraps members in the request envelope. The attributes are the inside of an object without its
  // braces, so an empty string gives "attributes":{}. Nothing is escaped; callers pass text that
  // is already valid JSON.
  static std::string Body(const std::string& type, const std::string& attributes) {
    return R"({"data":{"type":")" + type + R"(","attributes":{)" + attributes + "}}}";
  }
  // The type can be overridden so that a test can send the wrong one to the create route.
  Answer Create(const std::string& attributes, const testauth::SignedIn* who = nullptr,
                const std::string& type = "contact_create") {
    return Call("POST", "/contacts/create", Body(type, attributes), who);
  }
  Answer Update(const Id& id, const std::string& attributes, const testauth::SignedIn* who = nullptr) {
    return Call("PATCH", "/contacts/" + id.ToString(), Body("contact_update", attributes), who);
  }
  // The attributes of a new contact with these extra members.
  static std::string Person(const std::string& email, const std::string& more = "") {
    std::string a = R"("email":")" + email + R"(","first_name":"Ann","last_name":"Lee")";
    if (!more.empty()) a += "," + more;
    return a;
  }
  // Creates a contact as the administrator for tests that need one as a starting point. On a
  // refusal the test is marked failed and an empty Id returned, before the answer is searched for
  // an id it does not have.
  Id Made(const std::string& attributes) {
    auto a = Create(attributes);
    EXPECT_EQ(a.status, 201) << a.raw;
    if (a.status != 201) return {};
    return *Id::Parse(std::string(a.Data().at("id").as_string()));
  }
  // Writes the ids as a JSON array. The text holds just "[" before the first id, so a size above 1
  // means that a comma is due: two ids give ["a","b"], none gives [].
  std::string Ids(std::initializer_list<Id> ids) {
    std::string out = "[";
    for (const auto& id : ids) out += (out.size() > 1 ? ",\"" : "\"") + id.ToString() + "\"";
    return out + "]";
  }

  // A file the worker has made ready, with its object stored (and a
  // thumbnail when asked); gives its id.
  Id ReadyFile(const std::string& name, bool thumbnail = false) {
    // The row is put into the system root folder, which is made on first use.
    auto root = file_manager_->GetOrCreateSystemRootFolder(ctx_);
    EXPECT_TRUE(root) << root.error().Message();
    files::File file;
    file.folder_id = root ? root->id : Id();
    file.name = file.name_normalized = name;
    file.mime_type = "image/png";
    // The photo tests expect this number back as original_size_bytes.
    file.size_bytes = 1234;
    file.bucket = bucket_;
    // A new key for each call keeps files apart even when their names are the same.
    file.object_key = "files/" + kernel::uuidv7::MustNew().ToString() + ".png";
    file.status = "ready";
    // Without these two fields the photo is shown with an empty thumbnail address, which the list
    // test relies on.
    if (thumbnail) {
      file.thumbnail_object_key = "thumbnails/" + kernel::uuidv7::MustNew().ToString() + ".png";
      file.thumbnail_size_bytes = 99;
    }
    auto made = file_store_->Create(ctx_, file);
    EXPECT_TRUE(made) << made.error().Message();
    // The id is taken from the record after Create has run; the result of Create is looked at for
    // errors only.
    return file.id;
  }

  std::string bucket_;
  std::shared_ptr<files::storage::FileObjectStorage> storage_;
  std::shared_ptr<files::FileManagerFileRepository> file_store_;
  std::shared_ptr<files::FileManagerService> file_manager_;
  std::shared_ptr<identity::AuthService> mailer_;
  // Replaceable during a test, since the route calls through this member.
  std::function<kernel::Result<void>(const kernel::Context&, const Id&)> inviter_;
  std::shared_ptr<VanishingRepository> store_;
  std::shared_ptr<directory::ContactService> service_;
  testauth::SignedIn boss_in_, clerk_in_;
  kernel::http::Router router_;
  // Declared after router_, which it is built from, so it is destroyed before it.
  std::unique_ptr<testhttp::TestServer> server_;
};

// Ready-made payload members to join into the attributes. A selected role must come with its
// payload, but for the pilot and the technician an empty object is enough.
const std::string kPilot = R"("pilot":{})";
const std::string kDoctor = R"("doctor":{"short_name":"Doc"})";
const std::string kTechnician = R"("technician":{})";

// ---- create ----

TEST_F(ContactHTTPTest, CreateTakesRoleIdsThenRoleIdAndInvites) {
  // Both ways of naming roles are used at once: role_ids holds pilot, doctor and a blank entry,
  // role_id holds the technician. The first of role_ids becomes the primary role, role_id joins
  // the others, and the blank is skipped, which leaves three roles. An update, by contrast,
  // refuses a blank entry.
  auto a =
      Create(Person("abc@x.test", R"("username":"abc","role_ids":[")" + pilot_.id.ToString() + R"(",")" +
                                      doctor_.id.ToString() + R"(", " "],"role_id":")" + technician_.id.ToString() +
                                      R"(",)" + kPilot + "," + kDoctor + "," + kTechnician));
  ASSERT_EQ(a.status, 201) << a.raw;
  const Id id = *Id::Parse(std::string(a.Data().at("id").as_string()));
  EXPECT_EQ(PrimaryRole(id), pilot_.id);
  EXPECT_EQ(AssignedRoles(id), Sorted({pilot_.id, doctor_.id, technician_.id}));
  // The invitation went out with the create: the answer says so with an empty error text, and the
  // outbox check below finds exactly one message for this address.
  EXPECT_EQ(a.Attributes().at("invite_sent"), json::value(true)) << a.raw;
  EXPECT_EQ(a.Attributes().at("invite_error"), json::value(""));
  EXPECT_EQ(a.Attributes().at("roles").as_array().size(), 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_outbox_messages WHERE body LIKE '%abc@x.test%'"), 1);
  // The default pilot category is stored.
  auto pilot = ProfileRow(directory::PilotProfileColumns(), id);
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->pilot_category, "regular");

  // role_id alone is the primary role.
  auto only = Create(Person("c@x.test", R"("role_id":")" + technician_.id.ToString() + R"(",)" + kTechnician));
  ASSERT_EQ(only.status, 201) << only.raw;
  EXPECT_EQ(PrimaryRole(*Id::Parse(std::string(only.Data().at("id").as_string()))), technician_.id);
}

// A licence date that a datetime column holds is stored exactly; any other
// instant is refused and no contact is made.
TEST_F(ContactHTTPTest, BoundaryLicenceDatesAreStoredExactlyOrRefused) {
  int n = 0;
  // The running number gives each case its own address, so the count for a refused date cannot
  // pick up a contact made by an earlier case.
  for (const auto& c : testinstants::BoundaryCases()) {
    SCOPED_TRACE(c.text);
    const std::string email = "licence" + std::to_string(++n) + "@x.test";
    auto a = Create(Person(
        email, R"("role_id":")" + pilot_.id.ToString() + R"(","pilot":{"license_issued_at":")" + c.text + R"("})"));
    if (c.Refused()) {
      // Which refusal it is does not matter here, as long as it is a client error and not a server
      // failure.
      EXPECT_GE(a.status, 400) << a.raw;
      EXPECT_LT(a.status, 500) << a.raw;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = ?", {email}), 0);
      continue;
    }
    ASSERT_EQ(a.status, 201) << a.raw;
    const Id id = *Id::Parse(std::string(a.Data().at("id").as_string()));
    auto pilot = ProfileRow(directory::PilotProfileColumns(), id);
    ASSERT_TRUE(pilot);
    EXPECT_EQ(pilot->license_issued_at, kernel::ParseRFC3339(c.text));
    // Checks the text form as well as the instant. value_or turns a missing date into a plain
    // mismatch instead of a read of an empty optional.
    EXPECT_EQ(kernel::FormatRFC3339(pilot->license_issued_at.value_or(kernel::Instant{})), c.shown);
  }
}

TEST_F(ContactHTTPTest, CreateRefusals) {
  const std::string unknown = kernel::uuidv7::MustNew().ToString();
  // One refused request and what it must answer. An empty errors list or an empty code means that
  // this part of the answer is not compared.
  struct Case {
    std::string name, attributes, type;
    int status;
    std::vector<std::pair<std::string, std::string>> errors;  // detail, pointer
    std::string code = "";
  };
  // The cases also fix the order of the checks. "wrong type" and "unknown role first" both send
  // contact_update to the create route, but with an unknown role the answer is about the role, so
  // roles are looked up before the type is checked. Two bad ids give two equal errors, one for
  // each id. In "both DUL lists" the two lists are empty, so it is their presence that is refused,
  // not their content.
  const std::vector<Case> cases = {
      {"two bad ids",
       Person("a@x.test", R"("role_ids":["nope","also-no"],)" + kPilot),
       "contact_create",
       422,
       {{"role_ids contains invalid UUID", "/data/attributes/role_ids"},
        {"role_ids contains invalid UUID", "/data/attributes/role_ids"}},
       "CONTACT_VALIDATION_FAILED"},
      {"the admin role",
       Person("a@x.test", R"("role_id":")" + admin_.id.ToString() + R"(")"),
       "contact_create",
       422,
       {{"one or more role_ids are not supported contact roles", "/data/attributes/role_ids"}}},
      {"pilot with a doctor payload",
       Person("a@x.test", R"("role_id":")" + pilot_.id.ToString() + R"(",)" + kDoctor),
       "contact_create",
       422,
       {{"doctor payload is not allowed for type contact_create", "/data/attributes/doctor"},
        {"pilot payload is required when role is selected", "/data/attributes/pilot"}}},
      {"wrong type",
       Person("a@x.test", R"("role_id":")" + pilot_.id.ToString() + R"(",)" + kPilot),
       "contact_update",
       422,
       {{"type must be contact_create", "/data/type"}}},
      {"unknown role first",
       Person("a@x.test", R"("role_id":")" + unknown + R"(",)" + kPilot),
       "contact_update",
       422,
       {{"one or more role_ids do not exist", "/data/attributes/role_ids"}}},
      {"no first name",
       R"("email":"a@x.test","last_name":"Lee",)" + kPilot,
       "contact_create",
       400,
       {{"email, first_name, and last_name are required", ""}},
       "CONTACT_CREATE_FAILED"},
      {"bad category",
       Person("a@x.test", R"("pilot":{"pilot_category":"weekend"})"),
       "contact_create",
       422,
       {{"pilot_category is oneof", "/data/attributes/pilot_category"}}},
      {"both DUL lists",
       Person("a@x.test", R"("pilot":{"dul_base_ids":[],"dul_base":[]})"),
       "contact_create",
       422,
       {{"provide only one of dul_base_ids or dul_base", "/data/attributes/pilot"}}},
      {"not JSON", "", "contact_create", 400, {}, "CONTACT_INVALID_JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken body cannot be built by Create, which wraps its input in an envelope, so this
    // case is picked out by name and sent raw.
    auto a = c.name == "not JSON" ? Call("POST", "/contacts/create", "{") : Create(c.attributes, nullptr, c.type);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (!c.errors.empty()) {
      // The number of errors is asserted first, because the loop below reads them by index and
      // their order counts.
      ASSERT_EQ(a.Errors().size(), c.errors.size()) << a.raw;
      for (std::size_t i = 0; i < c.errors.size(); ++i) {
        EXPECT_EQ(a.Error("detail", i), c.errors[i].first);
        EXPECT_EQ(a.Error("pointer", i), c.errors[i].second);
      }
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.Error("code"), c.code);
    }
  }
  // The cases share this address, so one count shows that none of the refusals left a user behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'a@x.test'"), 0);
}

TEST_F(ContactHTTPTest, CreateSSOUsernameAndInvitationEdges) {
  // Spaces only: no SSO e-mail at all, so a non-administrator may send it.
  auto spaces = Create(Person("s@x.test", R"("sso_email":"   ",)" + kPilot), &clerk_in_);
  ASSERT_EQ(spaces.status, 201) << spaces.raw;
  EXPECT_FALSE(spaces.Attributes().contains("sso_email"));  // the clerk is no administrator

  // The first create takes the name; the second differs in its e-mail address alone, so the
  // conflict can come from the username only.
  ASSERT_EQ(Create(Person("u1@x.test", R"("username":"same",)" + kPilot)).status, 201);
  auto twice = Create(Person("u2@x.test", R"("username":"same",)" + kPilot));
  ASSERT_EQ(twice.status, 409) << twice.raw;
  EXPECT_EQ(twice.Error("detail"), "username already exists");
  EXPECT_EQ(twice.Error("code"), "CONTACT_USERNAME_CONFLICT");
  EXPECT_EQ(twice.Error("error_code"), "4090809");

  // Without the set-password address the invitation fails; the create does not.
  inviter_ = [this](const kernel::Context& c, const Id& id) {
    // The service of accounts_ has no set-password address. Replacing the member is enough, since
    // the running route looks it up for each invitation.
    return accounts_->Service()->SendInviteSetPasswordForUser(c, id);
  };
  auto quiet = Create(Person("q@x.test", kPilot));
  ASSERT_EQ(quiet.status, 201) << quiet.raw;
  // The contact exists although its invitation failed: the status stays 201 and the reason is
  // carried in invite_error.
  EXPECT_EQ(quiet.Attributes().at("invite_sent"), json::value(false));
  EXPECT_EQ(quiet.Attributes().at("invite_error"), json::value("invite set-password is not configured"));
}

TEST_F(ContactHTTPTest, PhotoOnCreateAndClearedByUpdate) {
  const Id file = ReadyFile("me.png");
  auto a = Create(Person("p@x.test", R"("file_uuid":")" + file.ToString() + R"(",)" + kPilot));
  ASSERT_EQ(a.status, 201) << a.raw;
  const Id id = *Id::Parse(std::string(a.Data().at("id").as_string()));
  ASSERT_TRUE(a.Attributes().contains("foto")) << a.raw;
  // Refers into the body of the create answer, so that answer has to stay alive while foto is in
  // use.
  const auto& foto = a.Attributes().at("foto").as_object();
  EXPECT_NE(foto.at("download_url"), json::value(""));
  EXPECT_EQ(foto.at("original_size_bytes"), json::value(1234));

  // An attachment gone from under the contact keeps the stored id only.
  const std::string attachment(foto.at("uuid").as_string());
  // The foreign key stands in the way of removing an attachment that a user still points to. It is
  // dropped so that the next statement can leave such a dangling id; the database belongs to this
  // test, so it is not put back.
  Sql("ALTER TABLE users DROP FOREIGN KEY fk_users_profile_attachment");
  Sql("DELETE FROM attachments WHERE id = 0x" + Hex(*Id::Parse(attachment)));
  auto got = Call("GET", "/contacts/" + id.ToString());
  ASSERT_EQ(got.status, 200) << got.raw;
  ASSERT_TRUE(got.Attributes().contains("foto")) << got.raw;
  EXPECT_EQ(got.Attributes().at("foto").at("uuid"), json::value(attachment));
  EXPECT_EQ(got.Attributes().at("foto").at("download_url"), json::value(""));
  EXPECT_TRUE(got.Attributes().at("foto").at("original_size_bytes").is_null());

  // The photos cannot be read: the read fails, it does not show a photo
  // without its addresses.
  Sql("RENAME TABLE attachments TO attachments_gone");
  // With the table renamed, reading photos fails for the single contact and for the list. Both
  // must answer 400, and the message must not carry the name of the table out to the client.
  for (const std::string& path : {"/contacts/" + id.ToString(), std::string("/contacts/get-all")}) {
    auto failed = Call("GET", path);
    EXPECT_EQ(failed.status, 400) << path << ": " << failed.raw;
    EXPECT_EQ(failed.raw.find("attachments"), std::string::npos) << failed.raw;
  }
  // Put back before the update below, which works on photos again.
  Sql("RENAME TABLE attachments_gone TO attachments");

  // An empty file_uuid removes the photo, whereas the text "not-a-file" further down is refused as
  // invalid.
  auto cleared = Update(id, R"("file_uuid":"")");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_FALSE(cleared.Attributes().contains("foto"));

  auto bad = Create(Person("p2@x.test", R"("file_uuid":"not-a-file",)" + kPilot));
  EXPECT_EQ(bad.status, 422) << bad.raw;
  EXPECT_EQ(bad.Error("pointer"), "/data/attributes/file_uuid");
  // The refused photo leaves no contact behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 'p2@x.test'"), 0);
}

// The photos of a list page come from one read of the page's attachments:
// each row shows what its own answer shows, whatever the other rows hold.
TEST_F(ContactHTTPTest, ListShowsEveryRowsPhotoFromOneRead) {
  // An address signed in another second differs only in its query.
  const auto unsigned_urls = [](json::value resource) {
    // The resource is passed by value, so shortening the addresses here leaves the caller's answer
    // as it was.
    auto& attributes = resource.at("attributes").as_object();
    if (auto* foto = attributes.if_contains("foto")) {
      for (const char* key : {"download_url", "thumbnail_download_url"}) {
        auto& url = foto->at(key).as_string();
        // Cuts the address at its first question mark. An empty address has none; find then gives
        // npos and substr returns the text whole, so it stays empty and can still be compared.
        url = std::string(url).substr(0, std::string(url).find('?'));
      }
    }
    return json::serialize(resource);
  };
  // Makes a pilot whose photo is a new ready file, with or without a thumbnail, and gives the
  // contact's id.
  const auto photo = [&](const std::string& email, bool thumbnail) {
    auto a =
        Create(Person(email, R"("file_uuid":")" + ReadyFile(email + ".png", thumbnail).ToString() + R"(",)" + kPilot));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? *Id::Parse(std::string(a.Data().at("id").as_string())) : Id();
  };
  // Gives a list page together with the number of statements that read from attachments. The
  // statements recorded so far are thrown away first, so those of earlier requests are not
  // counted.
  const auto list = [&] {
    (void)TakeStatements();
    auto page = Call("GET", "/contacts/get-all?limit=50");
    EXPECT_EQ(page.status, 200) << page.raw;
    std::size_t reads = 0;
    for (const auto& sql : TakeStatements()) reads += sql.find("FROM `attachments`") != std::string::npos ? 1 : 0;
    return std::pair(page, reads);
  };
  // A contact without a photo, so that the page also mixes rows with and without one.
  Made(Person("none@x.test", kPilot));
  const Id first = photo("first@x.test", true);
  // The page with a single photo sets the measure: one read. The later page with three contacts
  // pointing at a photo must not need more.
  const auto [one, one_read] = list();
  EXPECT_EQ(one_read, 1u);

  const Id plain = photo("plain@x.test", false);
  const Id gone = photo("gone@x.test", false);
  // Counts the attachment row behind a contact's photo id: 1 while it exists, 0 when the id is
  // missing or points nowhere.
  const auto attachment = [&](const Id& contact) {
    return Count("SELECT COUNT(*) FROM users u JOIN attachments a ON a.id = u.profile_attachment_id WHERE u.id = 0x" +
                 Hex(contact));
  };
  // Makes sure there is an attachment to delete; otherwise the case of a vanished one would not be
  // tested.
  ASSERT_EQ(attachment(gone), 1);
  Sql("ALTER TABLE users DROP FOREIGN KEY fk_users_profile_attachment");
  Sql("DELETE a FROM attachments a JOIN users u ON u.profile_attachment_id = a.id WHERE u.id = 0x" + Hex(gone));
  const auto [all, all_reads] = list();
  // Three photo ids, one of them dangling, still take the same one read as the single photo
  // before.
  EXPECT_EQ(all_reads, one_read);

  std::map<std::string, json::object> fotos;
  // Compares each row of the page with the answer for that contact alone, so the shared read must
  // neither swap photos between rows nor drop one.
  for (const auto& resource : all.Data().as_array()) {
    const std::string id(resource.at("id").as_string());
    SCOPED_TRACE(id);
    auto alone = Call("GET", "/contacts/" + id);
    ASSERT_EQ(alone.status, 200) << alone.raw;
    EXPECT_EQ(unsigned_urls(resource), unsigned_urls(alone.Data()));
    if (const auto* foto = resource.at("attributes").as_object().if_contains("foto")) fotos[id] = foto->as_object();
  }
  // The three contacts made with a photo. The contact without one, the administrator and the clerk
  // have no foto member and are not in the map.
  ASSERT_EQ(fotos.size(), 3u);
  const auto& with_thumbnail = fotos.at(first.ToString());
  EXPECT_NE(with_thumbnail.at("download_url"), json::value(""));
  EXPECT_NE(with_thumbnail.at("thumbnail_download_url"), json::value(""));
  EXPECT_EQ(with_thumbnail.at("original_size_bytes"), json::value(1234));
  EXPECT_NE(fotos.at(plain.ToString()).at("download_url"), json::value(""));
  EXPECT_EQ(fotos.at(plain.ToString()).at("thumbnail_download_url"), json::value(""));
  // The deleted attachment keeps its foto entry, but with an empty address and a null size, as in
  // the answer for a single contact.
  EXPECT_EQ(fotos.at(gone.ToString()).at("download_url"), json::value(""));
  EXPECT_TRUE(fotos.at(gone.ToString()).at("original_size_bytes").is_null());
}

// ---- update ----

TEST_F(ContactHTTPTest, UpdateRoleRule) {
  // Starts each part from a new contact holding both the pilot and the doctor role.
  auto make = [&](const std::string& email) {
    return Made(Person(email, R"("role_ids":[")" + pilot_.id.ToString() + R"(",")" + doctor_.id.ToString() + R"("],)" +
                                  kPilot + "," + kDoctor));
  };
  const Id a = make("r1@x.test");
  // The text "NULL" as role_id is taken as a request to clear: the primary role and the assigned
  // roles both go.
  ASSERT_EQ(Update(a, R"("role_id":"NULL")").status, 200);
  EXPECT_TRUE(PrimaryRole(a).Empty());
  EXPECT_TRUE(AssignedRoles(a).empty());

  const Id b = make("r2@x.test");
  // An empty role_ids list clears the roles too, as long as no role_id comes with it; the first
  // refused case below sends both.
  ASSERT_EQ(Update(b, R"("role_ids":[])").status, 200);
  EXPECT_TRUE(AssignedRoles(b).empty());

  const Id c = make("r3@x.test");
  struct Case {
    std::string attributes, detail, pointer;
  };
  // The nine refusals run against the same contact. The fourth keeps the pilot and doctor roles
  // but brings the pilot payload alone: naming roles in an update calls for the payload of each,
  // even for a role the contact already has. The technician payload is refused because no
  // technician role is held or asked for.
  const std::vector<Case> refused = {
      {R"("role_id":")" + pilot_.id.ToString() + R"(","role_ids":[])",
       "role_ids cannot be empty when role_id is provided", "/data/attributes/role_ids"},
      {R"("role_ids":[" "])", "role_ids contains invalid UUID", "/data/attributes/role_ids"},
      {R"("role_id":"x")", "role_id is invalid UUID", "/data/attributes/role_id"},
      {R"("role_ids":[")" + pilot_.id.ToString() + R"(",")" + doctor_.id.ToString() + R"("],)" + kPilot,
       "doctor payload is required when role is selected", "/data/attributes/doctor"},
      {R"("role_ids":[")" + admin_.id.ToString() + R"("])", "one or more role_ids are not supported contact roles",
       "/data/attributes/role_ids"},
      {kTechnician, "technician payload is not allowed for type contact_update", "/data/attributes/technician"},
      {R"("email":"  ")", "email cannot be empty", "/data/attributes/email"},
      {R"("first_name":"")", "first_name cannot be empty", "/data/attributes/first_name"},
      {R"("sso_email":"nope")", "sso_email is email", "/data/attributes/sso_email"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.attributes);
    auto got = Update(c, r.attributes);
    ASSERT_EQ(got.status, 422) << got.raw;
    EXPECT_EQ(got.Error("detail"), r.detail);
    EXPECT_EQ(got.Error("pointer"), r.pointer);
  }
  // After all the refusals the roles are still the ones the contact was made with.
  EXPECT_EQ(AssignedRoles(c), Sorted({pilot_.id, doctor_.id}));
  // Roles left alone: any payload of the contact's roles.
  auto doctor = Update(c, R"("doctor":{"short_name":"Dr. L"})");
  ASSERT_EQ(doctor.status, 200) << doctor.raw;
  EXPECT_EQ(doctor.Attributes().at("doctor").at("short_name"), json::value("Dr. L"));
}

TEST_F(ContactHTTPTest, UpdateFieldsSSOSortKeyAndDULBases) {
  // Marked as a DUL base, since it is given to the pilot through dul_base_ids.
  const Id base = Base("North", true);
  const Id id = Made(Person("f@x.test", R"("sortkey":7,"pilot":{"dul_base_ids":[")" + base.ToString() + R"("]})"));
  EXPECT_EQ(DULBases(id), std::vector<Id>{base});

  // The sort key is not sent and keeps its 7, while the next update sends null and clears it: a
  // missing member and a null one mean different things. The phone number is stored without its
  // outer spaces.
  auto kept = Update(id, R"("mobile_phone":" 123 ")");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.Attributes().at("sortkey"), json::value(7));
  EXPECT_EQ(kept.Attributes().at("mobile_phone"), json::value("123"));
  auto cleared = Update(id, R"("sortkey":null)");
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_TRUE(cleared.Attributes().at("sortkey").is_null());

  // An empty list takes the pilot off the bases; leaving the member out, as in the updates above,
  // is not the same request.
  ASSERT_EQ(Update(id, R"("pilot":{"dul_base_ids":[]})").status, 200);
  EXPECT_TRUE(DULBases(id).empty());

  // A blank SSO e-mail is a clear, which only an administrator may ask for.
  auto refused = Update(id, R"("sso_email":"  ")", &clerk_in_);
  ASSERT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.Error("detail"), "only admin can update sso_email");
  EXPECT_EQ(refused.Error("code"), "CONTACT_UPDATE_FAILED");
  // An address is stored first so that the clear after it has something to remove.
  ASSERT_EQ(Update(id, R"("sso_email":"sso@x.test")").status, 200);
  auto clear = Update(id, R"("sso_email":" ")");
  ASSERT_EQ(clear.status, 200) << clear.raw;
  EXPECT_TRUE(clear.Attributes().at("sso_email").is_null()) << clear.raw;

  // Deleted between the handler's read and its write.
  store_->armed = true;
  // The handler's read still finds the contact, so the 404 comes from the write and says "record
  // not found". A contact missing from the start is caught at the read and says "contact not
  // found", as the unknown id below shows.
  auto gone = Update(id, R"("mobile_phone":"5")");
  // Switched off before the assertions and before the next update, which must reach the store in
  // the ordinary way.
  store_->armed = false;
  ASSERT_EQ(gone.status, 404) << gone.raw;
  EXPECT_EQ(gone.Error("title"), "Update failed");
  EXPECT_EQ(gone.Error("detail"), "record not found");
  EXPECT_EQ(gone.Error("code"), "CONTACT_NOT_FOUND");

  auto missing = Update(kernel::uuidv7::MustNew(), R"("mobile_phone":"5")");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error("detail"), "contact not found");
  // The id in the path is refused with 422 and a pointer to the path, not to the body.
  auto bad = Call("PATCH", "/contacts/nope", Body("contact_update", ""));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("pointer"), "/path/user_id");
}

// ---- reads ----

// Two updates of one contact at the same moment, one of the first name and
// one of the mobile phone: both changes stay, whichever commits first.
TEST_F(ContactHTTPTest, ConcurrentUpdatesOfTwoFieldsBothStay) {
  const Id id = Made(Person("raced@x.test"));
  ASSERT_FALSE(id.Empty());
  // Several rounds give the two requests more chances to overlap. The values change with the
  // round, so a lost change leaves the old value behind and is noticed.
  for (int round = 0; round < 6; ++round) {
    const std::string first = "Ann " + std::to_string(round), phone = "+41 " + std::to_string(round);
    Answer named, phoned;
    testenv::AtOnce({[&] { named = Update(id, R"("first_name":")" + first + "\""); },
                     [&] { phoned = Update(id, R"("mobile_phone":")" + phone + "\""); }});
    ASSERT_EQ(named.status, 200) << named.raw;
    ASSERT_EQ(phoned.status, 200) << phoned.raw;
    // Both new values must stand in the same row. An update that wrote back the whole contact as
    // it had read it would undo the other one, and the count would be 0.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `users` WHERE `id` = ? AND `first_name` = ? AND `mobile_phone` = ?",
                    {id, first, phone}),
              1)
        << "round " << round;
  }
}

TEST_F(ContactHTTPTest, ListBoundsFiltersAndDatatable) {
  // Twelve pilots, the technician and the chief pilot, together with the administrator and the
  // clerk of the fixture, make the 16 rows that the figures below count on.
  for (int i = 0; i < 12; ++i) Made(Person("l" + std::to_string(i) + "@x.test", kPilot));
  // No role id is sent; the technician payload alone is enough for the role filter below to find
  // this contact.
  const Id tech = Made(Person("t@x.test", R"("technician":{"is_chief_technician":true})"));
  Made(Person("chief@x.test", R"("pilot":{"is_chief_pilot":true})"));
  struct Case {
    std::string query;
    std::int64_t limit, offset;
  };
  // A limit above 1000 is lowered to 1000, while 0 and text that is no number fall back to 20. A
  // negative offset becomes 0. None of these is an error.
  for (const auto& c : std::vector<Case>{{"?limit=5000", 1000, 0},
                                         {"?limit=0", 20, 0},
                                         {"?limit=abc", 20, 0},
                                         {"?limit=3&offset=-3", 3, 0},
                                         {"?limit=3&offset=2", 3, 2}}) {
    SCOPED_TRACE(c.query);
    auto a = Call("GET", "/contacts/get-all" + c.query);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body.at("meta").at("limit"), json::value(c.limit));
    EXPECT_EQ(a.body.at("meta").at("offset"), json::value(c.offset));
    // The page holds the smaller of the limit and the rows left after the offset: with limit 3 and
    // offset 2 that is min(3, 14) = 3, with limit 1000 it is min(1000, 16) = 16.
    EXPECT_EQ(a.Data().as_array().size(), std::min<std::size_t>(c.limit, 16 - c.offset));
  }
  auto all = Call("GET", "/contacts/get-all");
  EXPECT_EQ(all.body.at("meta").at("total"), json::value(16));  // with the boss and the clerk

  // The table view takes its page length from size when there is no limit, and draw is 1 when it
  // is not sent.
  auto dt = Call("GET", "/contacts/get-all/dt?page=0&size=50");
  ASSERT_EQ(dt.status, 200) << dt.raw;
  EXPECT_EQ(dt.body.at("meta").at("draw"), json::value(1));
  EXPECT_EQ(dt.body.at("meta").at("records_total"), json::value(16));
  EXPECT_EQ(dt.body.at("meta").at("records_filtered"), json::value(16));
  EXPECT_EQ(dt.Data().as_array().size(), 16u);
  // With both given, limit wins over size, so 10 rows come back instead of 16; draw is returned as
  // it was sent.
  auto ten = Call("GET", "/contacts/get-all/dt?limit=10&size=50&draw=7");
  EXPECT_EQ(ten.Data().as_array().size(), 10u);
  EXPECT_EQ(ten.body.at("meta").at("draw"), json::value(7));

  auto technicians = Call("GET", "/contacts/get-all?role=Technicians");
  ASSERT_EQ(technicians.Data().as_array().size(), 1u) << technicians.raw;
  EXPECT_EQ(technicians.Data().at(0).at("id"), json::value(tech.ToString()));

  // "yes" finds the one chief pilot and "N" the other 15 rows, including people who are no pilots.
  // A value that is neither is ignored, and the full 16 come back.
  for (const auto& [value, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"yes", 1}, {"N", 15}, {"maybe", 16}}) {
    SCOPED_TRACE(value);
    auto a = Call("GET", "/contacts/get-all?chief_pilot=" + value);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.Data().as_array().size(), count);
  }

  // Administrators see sso_email on every row, others on none.
  for (const auto& r : all.Data().as_array()) EXPECT_TRUE(r.at("attributes").as_object().contains("sso_email"));
  auto clerk = Call("GET", "/contacts/get-all", "", &clerk_in_);
  for (const auto& r : clerk.Data().as_array()) EXPECT_FALSE(r.at("attributes").as_object().contains("sso_email"));
  // The creator's display name, else (no name lookup installed here) the id.
  const auto& by = technicians.Data().at(0).at("attributes").at("created_by");
  EXPECT_TRUE(by == json::value("First Last") || by == json::value(boss_.id.ToString())) << by;
}

// The malformed ids come first, then the unknown ones, then a delete refused because of a
// reference, and last a delete that works.
TEST_F(ContactHTTPTest, GetDeleteAndPathIds) {
  const Id id = Made(Person("g@x.test", kPilot));
  auto got = Call("GET", "/contacts/" + id.ToString());
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.Data().at("type"), json::value("contact"));
  EXPECT_TRUE(got.Attributes().contains("pilot"));

  auto bad = Call("GET", "/contacts/nope");
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Error("pointer"), "/path/user_id");
  EXPECT_EQ(bad.Error("code"), "CONTACT_INVALID_USER_ID");
  EXPECT_EQ(bad.Error("error_code"), "4220804");
  auto bad_delete = Call("DELETE", "/contacts/nope");
  ASSERT_EQ(bad_delete.status, 422);
  // Unlike the read above, the delete route reports a malformed id without a pointer.
  EXPECT_EQ(bad_delete.Error("pointer"), "");
  EXPECT_EQ(Call("GET", "/contacts/" + kernel::uuidv7::MustNew().ToString()).status, 404);

  auto unknown = Call("DELETE", "/contacts/" + kernel::uuidv7::MustNew().ToString());
  ASSERT_EQ(unknown.status, 404) << unknown.raw;
  EXPECT_EQ(unknown.Error("title"), "Delete failed");
  EXPECT_EQ(unknown.Error("detail"), "record not found");

  const Id named = Made(Person("n@x.test", kPilot));
  // A base that names the contact blocks its deletion. The role is written straight into the
  // table, as this test is about the delete and not about how bases get their contacts.
  BaseRole(Base("South", false), named, "contact");
  auto used = Call("DELETE", "/contacts/" + named.ToString());
  ASSERT_EQ(used.status, 400) << used.raw;
  EXPECT_EQ(used.Error("title"), "Delete failed");
  EXPECT_EQ(used.Error("code"), "CONTACT_DELETE_FAILED");
  // The message has to name the bases as the reason; its exact wording is left open.
  EXPECT_NE(used.Error("detail").find("bases"), std::string::npos);

  auto deleted = Call("DELETE", "/contacts/" + id.ToString());
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.Data().at("type"), json::value("contact_delete"));
  // The answer to a delete confirms the deletion in its attributes and carries no id.
  EXPECT_FALSE(deleted.Data().as_object().contains("id"));
  EXPECT_EQ(deleted.Attributes().at("deleted"), json::value(true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id = ?", {id}), 0);
}

TEST_F(ContactHTTPTest, NarrowUpdatesAndBulk) {
  const Id id = Made(Person("w@x.test", R"("is_active":true,)" + kPilot));
  const std::string path = "/contacts/" + id.ToString();
  // Without is_active in the body the status becomes false. The contact was made active, so the
  // change can be seen.
  auto off = Call("PATCH", path + "/status", Body("contact_status_update", ""));
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.Attributes().at("is_active"), json::value(false));

  // The role code is valid here, so it is the type of another route that gets the request refused.
  auto wrong = Call("PATCH", path + "/role", Body("contact_status_update", R"("role_code":"doctor")"));
  ASSERT_EQ(wrong.status, 422) << wrong.raw;
  EXPECT_EQ(wrong.Error("code"), "CONTACT_VALIDATION_FAILED");
  // This route changes the role without asking for a doctor payload, unlike an update that names
  // role ids.
  auto role = Call("PATCH", path + "/role", Body("contact_role_update", R"("role_code":"doctor")"));
  ASSERT_EQ(role.status, 200) << role.raw;
  EXPECT_EQ(PrimaryRole(id), doctor_.id);

  // The primary role is doctor by now, yet the pilot category can still be set and is found in the
  // pilot profile row.
  auto category =
      Call("PATCH", path + "/pilot-category", Body("contact_pilot_category_update", R"("pilot_category":"freelance")"));
  ASSERT_EQ(category.status, 200) << category.raw;
  EXPECT_EQ(ProfileRow(directory::PilotProfileColumns(), id)->pilot_category, "freelance");
  auto flags = Call("PATCH", path + "/chief-flags", Body("contact_chief_flags_update", R"("is_chief_physician":true)"));
  ASSERT_EQ(flags.status, 200) << flags.raw;
  auto license = Call("PATCH", path + "/license", Body("contact_license_update", R"("medical_license_no":"M-9")"));
  ASSERT_EQ(license.status, 200) << license.raw;
  // For an unknown contact this route answers 400 with its own code, not the 404 of the full
  // update.
  auto complaints = Call("PATCH", "/contacts/" + kernel::uuidv7::MustNew().ToString() + "/responsible-complaints",
                         Body("contact_responsible_complaints_update", ""));
  EXPECT_EQ(complaints.status, 400) << complaints.raw;
  EXPECT_EQ(complaints.Error("code"), "CONTACT_UPDATE_RESPONSIBLE_COMPLAINTS_FAILED");
  EXPECT_EQ(Call("PATCH", "/contacts/nope/status", Body("contact_status_update", "")).Error("pointer"), "");
  EXPECT_EQ(Call("PATCH", path + "/status", "[").Error("code"), "CONTACT_INVALID_JSON");

  const Id other = Made(Person("w2@x.test", kPilot));
  auto none = Call("POST", "/contacts/bulk-update", Body("contact_bulk_update", R"("user_ids":[])"));
  EXPECT_EQ(none.status, 422) << none.raw;
  // One bad id refuses the request as a whole, even though the other id is valid.
  auto bad = Call("POST", "/contacts/bulk-update",
                  Body("contact_bulk_update", R"("user_ids":[")" + id.ToString() + R"(","nope"])"));
  ASSERT_EQ(bad.status, 422) << bad.raw;
  EXPECT_EQ(bad.Error("detail"), "user_ids contains invalid UUID");
  EXPECT_EQ(bad.Error("pointer"), "/data/attributes/user_ids");
  // The first contact was switched off above and the call covers both; the count in the answer is
  // 2.
  auto bulk = Call("POST", "/contacts/bulk-update",
                   Body("contact_bulk_update", R"("user_ids":)" + Ids({id, other}) + R"(,"is_active":true)"));
  ASSERT_EQ(bulk.status, 200) << bulk.raw;
  EXPECT_EQ(bulk.Data().at("type"), json::value("contact_bulk_update"));
  EXPECT_FALSE(bulk.Data().as_object().contains("id"));
  EXPECT_EQ(bulk.Attributes().at("updated"), json::value(true));
  EXPECT_EQ(bulk.Attributes().at("count"), json::value(2));
}

TEST_F(ContactHTTPTest, MeShowsAPilotsDULBases) {
  const Id base = Base("North", true);
  const Id id = Made(Person("me@x.test", R"("pilot":{"dul_base_ids":[")" + base.ToString() + R"("]})"));
  // The result holds an optional user, so the next line checks both the read and the find before
  // the user is signed in.
  auto user = accounts_->Repo()->GetUserByID(ctx_, id);
  ASSERT_TRUE(user && *user);
  auto pilot = accounts_->SignIn(**user);
  auto me = Call("GET", "/auth/me", "", &pilot);
  ASSERT_EQ(me.status, 200) << me.raw;
  const auto& bases = me.Attributes().at("dul_bases").as_array();
  ASSERT_EQ(bases.size(), 1u) << me.raw;
  EXPECT_EQ(bases[0].at("id"), json::value(base.ToString()));
  EXPECT_EQ(bases[0].at("name"), json::value("North"));

  // Someone who is no pilot gets an empty list, so the member is present in both answers.
  auto boss = Call("GET", "/auth/me");
  ASSERT_EQ(boss.status, 200) << boss.raw;
  EXPECT_TRUE(boss.Attributes().at("dul_bases").as_array().empty());

  // A failed read of the contact is no pilot without bases.
  pool_->SetStatementFault([](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
    if (sql.find("group_concat_max_len") == std::string_view::npos) return std::nullopt;
    return kernel::Error(std::make_shared<kernel::DatabaseError>(1205, "HY000", "Lock wait timeout exceeded"));
  });
  auto failed = Call("GET", "/auth/me", "", &pilot);
  // Removed right after the request, so that later statements of the test are not affected.
  pool_->SetStatementFault(nullptr);
  // The failure is answered with 503, as something temporary, and the database's own message stays
  // out of the answer.
  EXPECT_EQ(failed.status, 503) << failed.raw;
  EXPECT_EQ(failed.raw.find("Lock wait timeout"), std::string::npos) << failed.raw;
}

// ---- races ----

// Eight administrators give one SSO e-mail at the same moment, four by
// creating a contact and four by updating one: one of them gets it, each
// other one gets the answer of an address already taken, and no write is
// half done.
TEST_F(ContactHTTPTest, ParallelWritesOfOneSSOEmailLeaveOneHolder) {
  constexpr int kWriters = 8;
  // Repeated with a new address and new contacts, since a single round might happen to run one
  // writer after the other.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string sso = "shared" + std::to_string(round) + "@sso.test";
    std::vector<Id> others;
    // The contacts for the four updating writers, made before the race so that their creation is
    // no part of it.
    for (int i = 0; i < kWriters / 2; ++i) {
      others.push_back(Made(Person("o" + std::to_string(round * 10 + i) + "@x.test", kPilot)));
    }
    // Taken after those contacts exist, so that in the race the number of users can grow only
    // through a create that wins.
    const std::int64_t users_before = Count("SELECT COUNT(*) FROM users");
    // Upper-case letters in half of them: the address is compared folded.
    auto answers = testenv::AtOnce(kWriters, [&](int i) {
      // Writers 0, 1, 4 and 5 send the lower-case address, 2, 3, 6 and 7 the one with capitals.
      // Even numbers create and odd ones update, so both spellings occur on both sides.
      const std::string given = i % 4 < 2 ? sso : "Shared" + std::to_string(round) + "@SSO.test";
      if (i % 2 == 0) {
        return Create(
            Person("n" + std::to_string(round * 10 + i) + "@x.test", R"("sso_email":")" + given + R"(",)" + kPilot));
      }
      // Writers 1, 3, 5 and 7 take contacts 0 to 3, one each, so two updates do not meet on the
      // same row. The new first name marks whether an update was carried out.
      return Update(others[i / 2], R"("sso_email":")" + given + R"(","first_name":"Won")");
    });
    int created = 0, updated = 0;
    for (int i = 0; i < kWriters; ++i) {
      const auto& a = answers[i];
      const bool create = i % 2 == 0;
      // A writer has won when it gets the success status of its own kind, 201 for a create and 200
      // for an update. The others must be refused with the answer of an address already taken, and
      // not with a server error.
      if (a.status == (create ? 201 : 200)) {
        (create ? created : updated)++;
        continue;
      }
      SCOPED_TRACE(a.raw);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.Error("title"), create ? "Create failed" : "Update failed");
      EXPECT_EQ(a.Error("detail"), "sso_email already exists");
      EXPECT_EQ(a.Error("code"), create ? "CONTACT_CREATE_FAILED" : "CONTACT_UPDATE_FAILED");
    }
    // Exactly one winner, whichever kind it is; none would mean that the writers blocked one
    // another.
    EXPECT_EQ(created + updated, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE sso_email = ?", {sso}), 1);
    // One more user if a create won and no more if an update did, so the refused creates left no
    // row behind.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), users_before + created);
    // A refused update changed nothing else either.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE first_name = 'Won' AND sso_email IS NULL"), 0);
  }
}

}  // namespace
