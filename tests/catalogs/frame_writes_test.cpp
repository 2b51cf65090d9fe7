// Writes of the entity frame, over HTTP through the real route table: a
// hard-deleted entity on a store it supplies (its table migrated by another
// module), and a scoped entity with a step and an after-commit hook; and the
// faults that must leave nothing half-written. The declarations are
// test-only, shaped like the role and base catalogs so that their error codes
// are in the catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/db/columns.hpp"
#include "core/entity/store.hpp"
#include "support/entity_conformance.hpp"

namespace {

namespace e = core::entity;

// ---- a hard-deleted entity on a supplied store ----

struct Grant : e::Record {
  std::string name;
  std::string description;
};

const e::Entity<Grant>& GrantEntity();

std::atomic<int> g_store_calls{0};

// The rows as the module that owns their table keeps them.
class OwnerStore final : public e::Store<Grant> {
 public:
  explicit OwnerStore(std::shared_ptr<core::db::Pool> pool)
      : pool_(std::move(pool)), columns_(e::ColumnsOf(GrantEntity())) {}

  kernel::Result<void> Insert(const kernel::Context& ctx, const Grant& r) override {
    ++g_store_calls;
    auto done =
        core::db::Insert(ctx, DB(ctx), columns_.Table(), columns_.Names(), {columns_.Values(r)}, {.timestamps = false});
    if (!done) return std::unexpected(done.error());
    return {};
  }
  kernel::Result<void> Update(const kernel::Context& ctx, const Grant& r, const e::Condition&) override {
    ++g_store_calls;
    auto done = core::db::Update(ctx, DB(ctx), columns_.Table(),
                                 {{"name", r.name}, {"description", r.description}, {"updated_by", r.updated_by}},
                                 "`id` = ?", {r.id});
    if (!done) return std::unexpected(done.error());
    if (done->affected_rows == 0) return kernel::Fail(core::db::ErrNotFound());
    return {};
  }
  kernel::Result<bool> Remove(const kernel::Context& ctx, const kernel::Id& id, const kernel::Id&,
                              const e::Condition&) override {
    ++g_store_calls;
    auto done = DB(ctx).Exec(ctx, "DELETE FROM `test_owned_grants` WHERE `id` = ?", {id});
    if (!done) return std::unexpected(done.error());
    return done->affected_rows > 0;
  }
  kernel::Result<std::optional<Grant>> Find(const kernel::Context& ctx, const kernel::Id& id,
                                            const e::Condition&) override {
    ++g_store_calls;
    auto rows =
        DB(ctx).Query(ctx, "SELECT " + columns_.SelectList() + " FROM `test_owned_grants` WHERE `id` = ?", {id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Grant>();
    return std::optional<Grant>(columns_.Decode(rows->front()));
  }
  kernel::Result<e::Page<Grant>> List(const kernel::Context& ctx, const e::Condition& where, std::string_view order,
                                      std::int64_t, std::int64_t) override {
    ++g_store_calls;
    std::string sql = "SELECT " + columns_.SelectList() + " FROM `test_owned_grants`";
    if (!where.sql.empty()) sql += " WHERE " + where.sql;
    if (!order.empty()) sql += " ORDER BY " + std::string(order);
    auto rows = DB(ctx).Query(ctx, sql, where.params);
    if (!rows) return std::unexpected(rows.error());
    e::Page<Grant> page;
    for (const auto& row : *rows) page.rows.push_back(columns_.Decode(row));
    page.total = static_cast<std::int64_t>(page.rows.size());
    return page;
  }

 private:
  core::db::Executor& DB(const kernel::Context& ctx) { return core::db::DB(ctx, *pool_); }
  std::shared_ptr<core::db::Pool> pool_;
  core::db::ColumnTable<Grant> columns_;
};

const e::Entity<Grant>& GrantEntity() {
  static const e::Entity<Grant> entity{
      .type = "role",
      .table = "test_owned_grants",
      .route = "/roles",
      .permission = "role",
      .errors = {.module = "25", .prefix = "ROLE"},
      .fields =
          {
              e::Attr("name", &Grant::name).Size(64).NotNull().Unique().Required().Searchable().Sortable(),
              e::Attr("description", &Grant::description).Size(255).OmitEmpty(),
          },
      .rules = {.hard_delete = true, .own_table = false},
      .hooks = {.after_guard = [](const kernel::Context&, core::db::Executor&,
                                  const kernel::Id&) -> kernel::Result<void> { return {}; }},
      .store = [](std::shared_ptr<core::db::Pool> pool) { return std::make_shared<OwnerStore>(std::move(pool)); },
  };
  return entity;
}

struct GrantTraits {
  using Record = Grant;
  static const e::Entity<Record>& Entity() { return GrantEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Role,
         [pool, guards](kernel::http::Router& v1) { e::Mount(v1, GrantEntity(), pool, guards); }}};
  }
  static std::string ExtraAttributes() { return ""; }
};

class SuppliedStoreTest : public testentity::EntityConformance<GrantTraits> {
 protected:
  void SetUp() override {
    EntityConformance::SetUp();
    if (HasFatalFailure()) return;
    // The owning module's migration, and a table of a third that points at it.
    auto migrated = core::schema::AutoMigrate(ctx_, *pool_, {e::TableOf(GrantEntity())});
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    Sql("CREATE TABLE `test_grant_holders` (`id` binary(16) NOT NULL PRIMARY KEY, `grant_id` binary(16) NULL, "
        "CONSTRAINT `fk_test_grant_holders_grant` FOREIGN KEY (`grant_id`) REFERENCES `test_owned_grants` (`id`))");
  }
};

TEST_F(SuppliedStoreTest, HardDeletedRowsLiveInTheSuppliedStore) {
  // The table is the owner's: the entity's module migrates none, and its
  // rows have no soft-delete columns.
  EXPECT_TRUE(e::TablesOf(GrantEntity()).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'test_owned_grants' AND COLUMN_NAME IN ('deleted_at', 'deleted_by')"),
            0);

  g_store_calls = 0;
  const std::string id = Create("Dispatcher", R"("description":"desk")");
  ASSERT_FALSE(id.empty());
  EXPECT_GE(g_store_calls.load(), 2);  // the insert and the read back
  const std::string other = Create("Pilot");
  auto list = Call("GET", Base() + "/get-all?sort=-name");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Pilot", "Dispatcher"}));
  auto updated = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("description":"radio")"));
  ASSERT_EQ(updated.status, 200) << boost::json::serialize(updated.body);
  EXPECT_EQ(updated.Attributes().at("description").as_string(), "radio");

  // A row still pointed at: the reference guard refuses, and the row stays.
  Sql("INSERT INTO `test_grant_holders` VALUES (UNHEX(REPLACE(UUID(), '-', '')), UNHEX(REPLACE('" + other +
      "', '-', '')))");
  auto refused = Call("DELETE", Base() + "/delete/" + other);
  ASSERT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(0, "title"), "Conflict");
  EXPECT_EQ(Column(other, "COUNT(*)"), 1);

  // The delete removes the row; deleting it again, or any unknown id, is 200;
  // an update of it answers 404 and brings nothing back.
  for (int i = 0; i < 2; ++i) {
    auto deleted = Call("DELETE", Base() + "/delete/" + id);
    ASSERT_EQ(deleted.status, 200) << i;
    EXPECT_TRUE(deleted.One().at("attributes").at("deleted").as_bool());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_owned_grants`"), 1);
  auto gone = Call("PATCH", Base() + "/update/" + id, UpdateBody(id, R"("name":"Back")"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_owned_grants`"), 1);
}

// ---- a scoped entity with a step and an after-commit hook ----

struct Spot : e::Record {
  std::string name;
  kernel::Id category_id;
  bool is_active = true;
};

std::shared_ptr<core::db::Pool> g_spot_pool;  // the test's pool, for hooks that act as another client
std::atomic<bool> g_delete_waited{false};     // a delete under a running update had to wait for it
std::atomic<int> g_committed_seen{-1};        // rows another client saw from the after-commit hook
std::string g_seen_before;                    // the row before the write, as the second after-commit hook saw it
std::string g_claimed_before;                 // the row before the write, as the in-transaction hook saw it
std::atomic<int> g_write_failed{0};           // failed creates (1) and updates (10) the write_failed hook saw

// The category of the request ("category" in the query), looked up per call.
kernel::Result<kernel::Id> CategoryOf(const kernel::http::Exchange& ex) {
  const auto key = ex.Query("category");
  auto row = core::db::DB(ex.Ctx(), *g_spot_pool)
                 .QueryOne(ex.Ctx(), "SELECT `id` FROM `test_spot_categories` WHERE `key` = ?", {key.value_or("")});
  if (!row) return std::unexpected(row.error());
  return row->Get<kernel::Id>(0);
}

const e::Entity<Spot>& SpotEntity() {
  static const e::Entity<Spot> entity{
      .type = "base",
      .table = "test_spots",
      .route = "/bases",
      .permission = "base",
      .errors = {.module = "16", .prefix = "BASE"},
      .fields =
          {
              e::Attr("name", &Spot::name).Size(64).NotNull().Required().Searchable().Sortable(),
              e::Attr("category_id", &Spot::category_id).ReadOnly(),
              e::Active(&Spot::is_active),
          },
      .rules = {.conflict_status = 400, .reference_guard = false},
      .hooks = {
          .scope = [](const kernel::http::Exchange& ex, e::Condition& where) -> kernel::Result<void> {
            auto category = CategoryOf(ex);
            if (!category) return std::unexpected(category.error());
            where.And("`category_id` = ?", {*category});
            return {};
          },
          .write_check = [](kernel::http::Exchange& ex, e::Write write, Spot& s) -> std::optional<e::WriteRefusal> {
            if (s.name == "Refused") {
              return e::WriteRefusal{.status = 409, .errors = {{.title = "Conflict", .detail = "spot is taken"}}};
            }
            if (s.name == "Answered") {
              ex.Res().Send(202, "application/json", R"({"data":null})");
              return e::WriteRefusal{.answered = true};
            }
            if (write == e::Write::Create) {
              auto category = CategoryOf(ex);
              if (category) s.category_id = *category;
            }
            if (s.name == "Failing step") {
              // What the check writes joins the write's transaction.
              (void)core::db::DB(ex.Ctx(), *g_spot_pool)
                  .Exec(ex.Ctx(), "INSERT INTO `test_spot_uses` VALUES (UNHEX('0190A5B200007000800000000000FFFF'))");
            }
            if (write == e::Write::Update && s.name == "Vanish") {
              // Another client tries to delete the row between the read and
              // the write. The update holds the row's lock, so the delete
              // waits; here it gives up after a second instead.
              auto gone = g_spot_pool->Exec(kernel::Context::Background(),
                                            "SET STATEMENT innodb_lock_wait_timeout = 1 FOR "
                                            "UPDATE `test_spots` SET `deleted_at` = NOW(3) WHERE `id` = ?",
                                            {s.id});
              g_delete_waited = !gone.has_value();
            }
            return std::nullopt;
          },
          .after_guard = [](const kernel::Context& ctx, core::db::Executor& db,
                            const kernel::Id& id) -> kernel::Result<void> {
            auto used = db.QueryOne(ctx, "SELECT COUNT(*) FROM `test_spot_uses` WHERE `spot_id` = ?", {id});
            if (!used) return std::unexpected(used.error());
            if (used->Get<std::int64_t>(0) > 0)
              return kernel::Fail(kernel::apperrors::NewDeleteConflictError({"spot uses"}));
            return {};
          },
          .steps = {[](const kernel::Context& tx, core::db::Executor& db, e::Change change,
                       const Spot& s) -> kernel::Result<void> {
            auto logged = db.Exec(tx, "INSERT INTO `test_spot_log` (`spot_id`, `change`) VALUES (?, ?)",
                                  {s.id, static_cast<std::int64_t>(change)});
            if (!logged) return std::unexpected(logged.error());
            if (s.name == "Failing step") return kernel::Fail(core::db::ErrInvalidData());
            if (change == e::Change::Delete) {
              auto blocked = db.QueryOne(tx, "SELECT COUNT(*) FROM `test_spot_blocked` WHERE `spot_id` = ?", {s.id});
              if (!blocked) return std::unexpected(blocked.error());
              if (blocked->Get<std::int64_t>(0) > 0) return kernel::Fail(core::db::ErrInvalidData());
            }
            return {};
          }},
          .before_commit_from = [](const kernel::Context& tx, e::Change change, const Spot* before,
                                   const Spot& s) -> kernel::Result<void> {
            g_claimed_before = before ? before->name : "none";
            // Inside the write's transaction: the row and its step's log are there.
            auto logged = core::db::DB(tx, *g_spot_pool).QueryOne(
                tx, "SELECT COUNT(*) FROM `test_spot_log` WHERE `spot_id` = ? AND `change` = ?",
                {s.id, static_cast<std::int64_t>(change)});
            if (!logged || logged->Get<std::int64_t>(0) == 0) return kernel::Fail(core::db::ErrInvalidData());
            if (s.name == "Failing claim") {
              return kernel::Fail(e::Refuse(422, "Validation error", "spot is gone", "/data/attributes/name"));
            }
            return {};
          },
          .after_commit = [](const kernel::Context&, e::Change, const Spot& s) -> kernel::Result<void> {
            // Another connection sees the write: it is committed.
            auto seen = g_spot_pool->QueryOne(kernel::Context::Background(),
                                              "SELECT COUNT(*) FROM `test_spots` WHERE `id` = ?", {s.id});
            g_committed_seen = seen ? static_cast<int>(seen->Get<std::int64_t>(0)) : -1;
            if (s.name == "Failing after") return kernel::Fail(core::db::ErrInvalidData());
            return {};
          },
          .after_commit_from = [](const kernel::Context&, e::Change, const Spot* before,
                                  const Spot&) -> kernel::Result<void> {
            g_seen_before = before ? before->name : "none";
            return {};
          },
          .write_failed = [](const kernel::Context&, e::Write write, const Spot& s) {
            if (s.name == "Failing step") g_write_failed += write == e::Write::Create ? 1 : 10;
          },
      },
  };
  return entity;
}

struct SpotTraits {
  using Record = Spot;
  static const e::Entity<Record>& Entity() { return SpotEntity(); }
  static auto RouteFiles(std::shared_ptr<core::db::Pool> pool, e::Guards guards) {
    g_spot_pool = pool;
    return std::map<core::routes::RouteSlot, core::routes::RouteFile>{
        {core::routes::RouteSlot::Base,
         [pool, guards](kernel::http::Router& v1) { e::Mount(v1, SpotEntity(), pool, guards); }}};
  }
  static std::string ExtraAttributes() { return ""; }
};

class ScopedWritesTest : public testentity::EntityConformance<SpotTraits> {
 protected:
  void SetUp() override {
    EntityConformance::SetUp();
    if (HasFatalFailure()) return;
    Sql("CREATE TABLE `test_spot_categories` (`id` binary(16) NOT NULL PRIMARY KEY, `key` varchar(16) NOT NULL)");
    Sql("INSERT INTO `test_spot_categories` VALUES (UNHEX('0190A5B2000070008000000000000001'), 'hems'), "
        "(UNHEX('0190A5B2000070008000000000000002'), 'regular')");
    Sql("CREATE TABLE `test_spot_log` (`spot_id` binary(16) NOT NULL, `change` int NOT NULL)");
    Sql("CREATE TABLE `test_spot_uses` (`spot_id` binary(16) NOT NULL)");
    Sql("CREATE TABLE `test_spot_blocked` (`spot_id` binary(16) NOT NULL)");
  }
  void TearDown() override {
    g_spot_pool.reset();
    EntityConformance::TearDown();
  }

  std::string Under(std::string_view category) const { return "?category=" + std::string(category); }
  std::int64_t Logged(const std::string& id) {
    return Count("SELECT COUNT(*) FROM `test_spot_log` WHERE `spot_id` = ?", {kernel::Id::Parse(id).value()});
  }
  std::int64_t Rows(const std::string& name) {
    return Count("SELECT COUNT(*) FROM `test_spots` WHERE `name` = ?", {name});
  }
  std::string CreateUnder(std::string_view category, const std::string& name) {
    auto a = Call("POST", Base() + "/create" + Under(category), CreateBody(Named(name)));
    EXPECT_EQ(a.status, 201) << boost::json::serialize(a.body);
    return a.status == 201 ? std::string(a.One().at("id").as_string()) : std::string();
  }
};

TEST_F(ScopedWritesTest, EveryReadAndWriteRunsUnderTheRequestsScope) {
  const std::string hems = CreateUnder("hems", "Alpha");
  const std::string regular = CreateUnder("regular", "Bravo");
  ASSERT_FALSE(hems.empty());
  ASSERT_FALSE(regular.empty());
  EXPECT_EQ(Logged(hems), 1);  // the create's step
  EXPECT_EQ(g_committed_seen.load(), 1);
  EXPECT_EQ(g_seen_before, "none");
  EXPECT_EQ(g_claimed_before, "none");

  EXPECT_EQ(Names(Call("GET", Base() + "/get-all" + Under("hems"))), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(Call("GET", Base() + "/get-all/dt" + Under("regular")).Data().size(), 1u);

  // Outside its scope a row is not found: no update, and the delete finds none.
  EXPECT_EQ(Call("PATCH", Base() + "/update/" + hems + Under("regular"), UpdateBody(hems, Named("X"))).status, 404);
  EXPECT_EQ(Call("DELETE", Base() + "/delete/" + hems + Under("regular")).status, 200);
  EXPECT_EQ(Column(hems, "`deleted_at` IS NULL"), 1);
  EXPECT_EQ(Logged(hems), 1);

  auto renamed = Call("PATCH", Base() + "/update/" + hems + Under("hems"), UpdateBody(hems, Named("Alpha 2")));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.Attributes().at("name").as_string(), "Alpha 2");
  EXPECT_EQ(Logged(hems), 2);
  EXPECT_EQ(g_seen_before, "Alpha");  // the row the update read
  EXPECT_EQ(g_claimed_before, "Alpha");

  // Without the reference guard, the check after it still refuses (400 here).
  TakeStatements();
  Sql("INSERT INTO `test_spot_uses` VALUES (UNHEX(REPLACE('" + regular + "', '-', '')))");
  auto used = Call("DELETE", Base() + "/delete/" + regular + Under("regular"));
  ASSERT_EQ(used.status, 400);
  EXPECT_EQ(used.Error(0, "title"), "Delete failed");
  EXPECT_EQ(Column(regular, "`deleted_at` IS NULL"), 1);
  for (const auto& sql : TakeStatements()) EXPECT_EQ(sql.find("KEY_COLUMN_USAGE"), std::string::npos) << sql;

  ASSERT_EQ(Call("DELETE", Base() + "/delete/" + hems + Under("hems")).status, 200);
  EXPECT_EQ(Column(hems, "`deleted_at` IS NULL"), 0);
  EXPECT_EQ(Logged(hems), 3);  // the delete's step
  EXPECT_EQ(g_seen_before, "Alpha 2");  // the live row read before the delete

  // A scope that cannot be had answers as the operation's failure.
  auto unknown = Call("GET", Base() + "/get-all" + Under("none"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Error(0, "title"), "List failed");
}

TEST_F(ScopedWritesTest, WriteChecksAnswerAnyStatusOrLetTheCheckAnswer) {
  auto refused = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Refused")));
  ASSERT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(0, "detail"), "spot is taken");
  auto answered = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Answered")));
  EXPECT_EQ(answered.status, 202);
  EXPECT_TRUE(answered.body.at("data").is_null());
  EXPECT_EQ(Rows("Refused") + Rows("Answered"), 0);
}

TEST_F(ScopedWritesTest, FailedWritesLeaveNothingAndAFailedAfterCommitKeepsTheRow) {
  // The second statement of the create (is_active) fails: no row is left.
  Sql("CREATE TRIGGER `test_spots_refuse` BEFORE UPDATE ON `test_spots` FOR EACH ROW "
      "BEGIN IF NEW.`name` = 'Triggered' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  auto triggered = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Triggered")));
  ASSERT_EQ(triggered.status, 400);
  EXPECT_EQ(triggered.Error(0, "title"), "Create failed");
  EXPECT_EQ(Rows("Triggered"), 0);

  // A failing step takes the row and its own earlier write with it.
  g_write_failed = 0;
  auto step = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Failing step")));
  ASSERT_EQ(step.status, 400);
  EXPECT_EQ(g_write_failed.load(), 1);  // the write_failed hook saw the failed create
  EXPECT_EQ(step.Error(0, "title"), "Create failed");
  EXPECT_EQ(Rows("Failing step"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_spot_log`"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_spot_uses`"), 0);  // the check's write went with it
  const std::string id = CreateUnder("hems", "Steady");
  auto failing_update = Call("PATCH", Base() + "/update/" + id + Under("hems"), UpdateBody(id, Named("Failing step")));
  ASSERT_EQ(failing_update.status, 400);
  EXPECT_EQ(failing_update.Error(0, "title"), "Update failed");
  EXPECT_EQ(g_write_failed.load(), 11);  // and the failed update; a failed after-commit is no failed write
  EXPECT_EQ(Rows("Steady"), 1);
  EXPECT_EQ(Logged(id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_spot_uses`"), 0);

  // A failing step of the delete undoes the soft delete.
  Sql("INSERT INTO `test_spot_blocked` VALUES (UNHEX(REPLACE('" + id + "', '-', '')))");
  auto blocked = Call("DELETE", Base() + "/delete/" + id + Under("hems"));
  ASSERT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.Error(0, "title"), "Delete failed");
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 1);
  EXPECT_EQ(Logged(id), 1);

  // A delete that comes while an update holds the row waits for it: the
  // update is saved whole. Once the row is deleted, an update answers 404,
  // writes nothing and brings no row back.
  auto raced = Call("PATCH", Base() + "/update/" + id + Under("hems"), UpdateBody(id, Named("Vanish")));
  ASSERT_EQ(raced.status, 200) << boost::json::serialize(raced.body);
  EXPECT_TRUE(g_delete_waited.load());
  EXPECT_EQ(Rows("Vanish"), 1);
  EXPECT_EQ(Logged(id), 2);
  ASSERT_TRUE(g_spot_pool->Exec(kernel::Context::Background(),
                                "UPDATE `test_spots` SET `deleted_at` = NOW(3) WHERE `id` = ?",
                                {kernel::Id::Parse(id).value()}));
  auto late = Call("PATCH", Base() + "/update/" + id + Under("hems"), UpdateBody(id, Named("Late")));
  ASSERT_EQ(late.status, 404);
  EXPECT_EQ(Rows("Late"), 0);
  EXPECT_EQ(Column(id, "`deleted_at` IS NULL"), 0);
  EXPECT_EQ(Logged(id), 2);

  // A refusal of the in-transaction hook is answered exactly and takes the
  // row and its step with it, on a create and on an update.
  auto claim = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Failing claim")));
  ASSERT_EQ(claim.status, 422);
  EXPECT_EQ(claim.Error(0, "detail"), "spot is gone");
  EXPECT_EQ(Rows("Failing claim"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_spot_log`"), 2);  // Steady's create and update only
  const std::string kept = CreateUnder("hems", "Kept");
  auto claimed_update =
      Call("PATCH", Base() + "/update/" + kept + Under("hems"), UpdateBody(kept, Named("Failing claim")));
  ASSERT_EQ(claimed_update.status, 422);
  EXPECT_EQ(Rows("Kept"), 1);
  EXPECT_EQ(Logged(kept), 1);

  // The after-commit hook sees the committed row; its failure is answered
  // with the write's title, and the row and its step stay.
  g_committed_seen = -1;
  // A failing after-commit step is clean-up: the committed write is answered.
  auto after = Call("POST", Base() + "/create" + Under("hems"), CreateBody(Named("Failing after")));
  ASSERT_EQ(after.status, 201) << after.raw;
  EXPECT_EQ(g_committed_seen.load(), 1);
  EXPECT_EQ(Rows("Failing after"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `test_spot_log` l JOIN `test_spots` s ON s.`id` = l.`spot_id` "
                  "WHERE s.`name` = 'Failing after'"),
            1);
}

}  // namespace
