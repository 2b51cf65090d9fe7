// The helicopter store on a real database: the status rule, the booking
// over the flight chain, the status filter, report numbers under the row
// lock, the list's order, count and photos, audit names, the identifier
// probe and the guarded hard delete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <tuple>

#include "files/attachments/attachment.hpp"
#include "files/file_repository.hpp"
#include "files/tree/folder.hpp"
#include "helicopter_fixture.hpp"
#include "kernel/apperror.hpp"
#include "support/at_once.hpp"

namespace {

namespace db = core::db;
using fleet::Helicopter;
using fleettest::HelicopterTest;
using kernel::Id;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the rows, so ElementsAre on the result checks the sorting as well as the
// selection.
std::vector<std::string> Designations(const std::vector<Helicopter>& rows) {
  std::vector<std::string> out;
  for (const auto& h : rows) out.push_back(h.designation);
  return out;
}

// Counts statements and not hits: one that contains the text twice still counts once.
std::size_t Matching(const std::vector<std::string>& statements, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(statements.begin(), statements.end(),
                                                [&](const std::string& s) { return s.find(part) != s.npos; }));
}

// The table covers the 2 x 2 x 2 = 8 combinations of the flags. The first four show that aog hides
// the other two, the next two that mcf hides booked.
TEST(HelicopterStatus, FirstMatchOfAOGThenMCFThenBooked) {
  struct Case {
    bool aog, mcf, booked;
    const char* status;
  };
  for (const Case c : {Case{true, true, true, "aog"}, Case{true, false, false, "aog"}, Case{true, true, false, "aog"},
                       Case{true, false, true, "aog"}, Case{false, true, true, "mcf"}, Case{false, true, false, "mcf"},
                       Case{false, false, true, "booked"}, Case{false, false, false, "available"}}) {
    Helicopter h;
    h.air_on_ground = c.aog;
    // air_on_ground belongs to the row, while booked and MCF are passed in because they come from
    // other tables. A caller that doesn't look them up gets available or booked where mcf would be
    // due.
    EXPECT_EQ(h.DeriveStatus({.IsBook = c.booked, .IsMCF = c.mcf}), c.status)
        << "aog " << c.aog << " mcf " << c.mcf << " booked " << c.booked;
  }
}

// The rule works in one direction. With the flag set, is_active goes from true to false; with the
// flag cleared, a second call leaves false as it is, so activating again takes a separate change.
TEST(HelicopterStatus, AOGForcesInactiveAndClearingItNeverActivates) {
  Helicopter h;
  h.air_on_ground = true;
  h.is_active = true;
  h.EnforceAOGInactive();
  EXPECT_FALSE(h.is_active);
  h.air_on_ground = false;
  h.EnforceAOGInactive();
  EXPECT_FALSE(h.is_active);
}

// An identifier may already end in a report number. splitIdentifierBase takes it apart when four
// characters after a dash read as a number above zero and something stands before the dash;
// otherwise the whole trimmed identifier serves as the base.
TEST(HelicopterReportNumber, IdentifierBaseAndFormat) {
  struct Case {
    const char* identifier;
    bool ok;
    const char* base;
    std::int64_t sequence;
    const char* first;  // the report number of sequence 1
  };
  // ABC-12345 has five digits, ABC-0000 is zero and -0001 has nothing before the dash, so these
  // keep their full text and get a second suffix. D-HXYZ-0007 loses just its last part. ABC-+001
  // is accepted, because the four characters +001 read as 1.
  for (const Case c :
       {Case{"ABC-0001", true, "ABC", 1, "ABC-0001"}, Case{" ABC-0042 ", true, "ABC", 42, "ABC-0001"},
        Case{"ABC", false, "", 0, "ABC-0001"}, Case{"ABC-12345", false, "", 0, "ABC-12345-0001"},
        Case{"-0001", false, "", 0, "-0001-0001"}, Case{"ABC-0000", false, "", 0, "ABC-0000-0001"},
        Case{"ABC-00x1", false, "", 0, "ABC-00x1-0001"}, Case{"ABC--001", false, "", 0, "ABC--001-0001"},
        Case{"ABC-+001", true, "ABC", 1, "ABC-0001"}, Case{"  -0001", false, "", 0, "-0001-0001"},
        Case{"D-HXYZ-0007", true, "D-HXYZ", 7, "D-HXYZ-0001"}, Case{" - 0001", false, "", 0, "- 0001-0001"}}) {
    const auto split = fleet::splitIdentifierBase(c.identifier);
    EXPECT_EQ(split.ok, c.ok) << c.identifier;
    // A refused split reports an empty base and sequence 0, so a caller has to look at ok before
    // using either.
    EXPECT_EQ(split.base, c.base) << c.identifier;
    EXPECT_EQ(split.sequence, c.sequence) << c.identifier;
    // The number inside the identifier isn't carried over: " ABC-0042 " with sequence 1 gives
    // ABC-0001 and not ABC-0043.
    EXPECT_EQ(fleet::FormatReportNumber(c.identifier, 1), c.first) << c.identifier;
  }
  // Four digits is the least width and not a limit; 10000 is written in full.
  EXPECT_EQ(fleet::FormatReportNumber("ABC", 10000), "ABC-10000");
  EXPECT_EQ(fleet::FormatReportNumber("ABC-0001", 42), "ABC-0042");
}

// ---- the booking ----

TEST_F(HelicopterTest, BookedOnlyWithLiveReserveTakeoverAndFlightAndNoAfterFlightInspection) {
  // A default chain is a live booking; each other case breaks it in one place, so a failure points
  // at the link whose condition is missing.
  struct Case {
    const char* what;
    fleettest::Chain chain;
    bool booked;
  };
  for (const Case& c : {Case{"live chain", {}, true}, Case{"takeover without a flight", {.flight = false}, false},
                        Case{"soft-deleted flight", {.flight_deleted = true}, false},
                        Case{"soft-deleted takeover", {.takeover_deleted = true}, false},
                        Case{"soft-deleted reserve aircraft", {.reserve_deleted = true}, false},
                        Case{"after-flight inspection present", {.after_flight = true}, false},
                        Case{"no takeover", {.takeover = false}, false}}) {
    // The rows of the earlier cases stay in the table, so the case text makes each identifier
    // distinct.
    const Helicopter h = Make(c.what, std::string("ID-") + c.what);
    Book(h, c.chain);
    // The single lookup and the page lookup are asked the same question, because a helicopter must
    // not look booked in one answer and free in another.
    auto in_use = repo_->IsInUse(ctx_, h.id);
    ASSERT_TRUE(in_use.has_value()) << in_use.error().Message();
    EXPECT_EQ(*in_use, c.booked) << c.what;
    auto page = repo_->InUseByAircraftIDs(ctx_, {h.id});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->contains(h.id), c.booked) << c.what;
  }
}

TEST_F(HelicopterTest, BookingOfAPageIsOneStatementAndMalformedIdsAskNothing) {
  const Helicopter a = Make("A", "A-1"), b = Make("B", "B-1"), c = Make("C", "C-1");
  Book(a);
  Book(b, {.after_flight = true});
  Book(c);
  Book(c);  // two live bookings, one entry
  // Discards the statements of the setup, so that the count below covers the lookup alone.
  TakeStatements();

  // The list mixes an empty id and a repeated one with the real ids. b is asked for but left out
  // of the result, because its flight already has an after-flight inspection.
  auto booked = repo_->InUseByAircraftIDs(ctx_, {a.id, Id(), b.id, c.id, a.id});
  ASSERT_TRUE(booked.has_value()) << booked.error().Message();
  EXPECT_EQ(*booked, (fleet::BookedHelicopters{a.id, c.id}));
  EXPECT_EQ(TakeStatements().size(), 1u);

  // With no usable id left there is nothing to ask, and the answer is an empty set and not an
  // error. The last check of this test shows that no statement was sent for it or for the single
  // empty id.
  auto none = repo_->InUseByAircraftIDs(ctx_, {Id(), Id()});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto empty_id = repo_->IsInUse(ctx_, Id());
  ASSERT_TRUE(empty_id.has_value());
  EXPECT_FALSE(*empty_id);
  EXPECT_TRUE(TakeStatements().empty());
}

// ---- status filter, order, count, paging, photos ----

TEST_F(HelicopterTest, StatusFilterJoinsKnownTermsAndIgnoresUnknownOnes) {
  // These rows cover on the ground, booked, both, and neither. None of them has a fleet status
  // sheet.
  Make("Grounded", "G-1", /*aog=*/true, /*active=*/false);
  const Helicopter booked = Make("Booked", "B-1");
  Book(booked);
  const Helicopter grounded_booked = Make("Grounded booked", "GB-1", true, false);
  Book(grounded_booked);
  Make("Free", "F-1");

  auto list = [&](std::vector<std::string> statuses) {
    // Sorts by designation explicitly, so the expected lists don't depend on the default order.
    auto page = repo_->List(ctx_, {.statuses = std::move(statuses), .sort = "helicopters.designation ASC"});
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    // A failed read has been recorded above; returning an empty list avoids reading a value that
    // isn't there.
    return page ? Designations(page->rows) : std::vector<std::string>{};
  };
  // Terms are joined with OR, and the row that fits both comes once.
  EXPECT_THAT(list({"aog", "booked"}), ElementsAre("Booked", "Grounded", "Grounded booked"));
  // "Grounded booked" is missing here on purpose: the filter follows the derived status, in which
  // aog comes before booked.
  EXPECT_THAT(list({"booked", "booked"}), ElementsAre("Booked"));
  EXPECT_THAT(list({"available"}), ElementsAre("Free"));
  // mcf is a known term that fits no row here, so the list is empty. That is the opposite of an
  // unknown term, which is dropped.
  EXPECT_THAT(list({"mcf"}), ElementsAre());
  EXPECT_THAT(list({"mcf", "aog"}), ElementsAre("Grounded", "Grounded booked"));
  // The comparison is exact, so AOG in capitals is unknown to the store as well. With both terms
  // dropped no condition is left and the whole table comes back; lower-casing and refusing bad
  // terms is done before this layer, by parseHelicopterStatusFilter and the list routes.
  EXPECT_THAT(list({"unknown", "AOG"}), ElementsAre("Booked", "Free", "Grounded", "Grounded booked"));
  EXPECT_EQ(fleet::HelicopterStatusCondition(std::vector<std::string>{"unknown"}), "");
}

TEST_F(HelicopterTest, DefaultOrderCountBeforePagingAndAllRowsForLimitZero) {
  Make("Zulu", "Z-1", false, true, 2);
  Make("Alpha", "A-1", false, true);  // active, no sort key
  Make("Bravo", "B-1", false, true, 1);
  Make("Charlie", "C-1", false, false, 0);  // inactive: its sort key does not count
  Make("Delta", "D-1", false, true, -3);    // negative: after the sorted ones

  auto all = service_->List(ctx_, {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Active rows with a usable sort key lead in key order, Bravo 1 and Zulu 2. Then come the active
  // rows without one, Alpha and Delta. Charlie is last in spite of key 0, because inactive rows
  // follow the active ones.
  EXPECT_THAT(Designations(all->rows), ElementsAre("Bravo", "Zulu", "Alpha", "Delta", "Charlie"));
  EXPECT_EQ(all->total, 5);

  // Skipping Bravo and taking two gives Zulu and Alpha. The total stays 5, since it is counted
  // before limit and offset apply.
  auto page = repo_->List(ctx_, {.limit = 2, .offset = 1});
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(Designations(page->rows), ElementsAre("Zulu", "Alpha"));
  EXPECT_EQ(page->total, 5);

  // An offset past the end is no error, and the total still tells the caller how many rows there
  // are.
  auto past_end = repo_->List(ctx_, {.limit = 2, .offset = 10});
  ASSERT_TRUE(past_end.has_value());
  EXPECT_TRUE(past_end->rows.empty());
  EXPECT_EQ(past_end->total, 5);
}

TEST_F(HelicopterTest, SearchIsUntrimmedAndMatchesDesignationIdentifierOrType) {
  Make("Christoph 1", "D-HABC");
  Make("Robin", "D-HXYZ");
  auto search = [&](std::string text) {
    auto page = repo_->List(ctx_, {.search = std::move(text), .sort = "helicopters.designation ASC"});
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? Designations(page->rows) : std::vector<std::string>{};
  };
  // The text may stand anywhere in one of the three columns: toph is in a designation, HXY in an
  // identifier, and EC13 in the type that both rows share. For D-H_B the underscore stands for the
  // A in D-HABC, while D-HXYZ has no B after its X.
  EXPECT_THAT(search("toph"), ElementsAre("Christoph 1"));
  EXPECT_THAT(search("HXY"), ElementsAre("Robin"));
  EXPECT_THAT(search("EC13"), ElementsAre("Christoph 1", "Robin"));
  EXPECT_THAT(search(" toph"), ElementsAre());               // not trimmed
  EXPECT_THAT(search("D-H_B"), ElementsAre("Christoph 1"));  // _ is a wildcard
}

TEST_F(HelicopterTest, SortKeyOrderOverTheJoinedUsersTableAndUnknownSortsGiveTheDefault) {
  // Without the users table the query would run in its other form, and this test would no longer
  // cover the sorting over the join.
  ASSERT_TRUE(repo_->HasUsersTable());
  Make("Zulu", "Z-1", false, true, 1);
  Make("Alpha", "A-1", false, true, 2);
  Make("Mike", "M-1", false, true);
  auto order = [&](std::string sort) {
    auto page = service_->List(ctx_, {.sort = std::move(sort)});
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    return page ? Designations(page->rows) : std::vector<std::string>{};
  };
  EXPECT_THAT(order("sortkey"), ElementsAre("Zulu", "Alpha", "Mike"));
  // Mike has no sort key and stays last in both directions; descending order swaps just the rows
  // that have one.
  EXPECT_THAT(order("-sortkey"), ElementsAre("Alpha", "Zulu", "Mike"));
  EXPECT_THAT(order("designation"), ElementsAre("Alpha", "Mike", "Zulu"));
  EXPECT_THAT(order("-designation"), ElementsAre("Zulu", "Mike", "Alpha"));
  // Sort names are matched exactly: capitals, a leading blank, a column that isn't offered for
  // sorting and an empty text each normalise to "", which means the default order and not an
  // error.
  for (const char* fallback : {"DESIGNATION", " designation", "note", ""}) {
    EXPECT_EQ(fleet::normalizeHelicopterSort(fallback), "") << fallback;
    EXPECT_THAT(order(fallback), ElementsAre("Zulu", "Alpha", "Mike")) << fallback;
  }
}

TEST_F(HelicopterTest, PhotosAndTheirFilesAreLoadedInOneQueryEach) {
  files::FileManagerFileRepository file_repo(pool_);
  files::FileManagerAttachmentRepository attachments(pool_);
  files::FileManagerFolderRepository folders(pool_);
  // The files below carry this folder's id, so the folder is created first.
  files::Folder folder;
  folder.name = folder.name_normalized = "Helicopters";
  folder.path_cache = "/Helicopters";
  ASSERT_TRUE(folders.Create(ctx_, folder).has_value());
  for (int i = 0; i < 3; ++i) {
    files::File f;
    f.folder_id = folder.id;
    f.name = f.name_normalized = "photo" + std::to_string(i) + ".png";
    f.mime_type = "image/png";
    f.bucket = "bucket";
    f.object_key = "photos/" + std::to_string(i);
    ASSERT_TRUE(file_repo.Create(ctx_, f).has_value());
    files::Attachment a;
    a.file_id = f.id;
    a.ref_type = "helicopter_photo";
    // This is the loop index and not a helicopter id, as the helicopter doesn't exist yet. What
    // ties the photo to its row is foto_attachment_id, set further down.
    a.ref_id = std::to_string(i);
    ASSERT_TRUE(attachments.Create(ctx_, a).has_value());
    Helicopter h;
    h.designation = "H" + std::to_string(i);
    h.identifier = "H-" + std::to_string(i);
    h.type = "EC135";
    h.foto_attachment_id = a.id;
    ASSERT_TRUE(repo_->Create(ctx_, h).has_value());
  }
  // A row without a photo, to show that it neither breaks the loading nor receives another row's
  // attachment.
  Make("Without photo", "N-1");
  TakeStatements();

  auto page = repo_->List(ctx_, {});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  const auto statements = TakeStatements();
  // Loading per row would take 2 + 3 x 2 = 8 statements for the three photos, so the fixed 4 shows
  // that the ids are gathered first.
  EXPECT_EQ(statements.size(), 4u);  // count, page, attachments, files
  EXPECT_EQ(Matching(statements, "FROM `attachments`"), 1u);
  EXPECT_EQ(Matching(statements, "FROM `file_files`"), 1u);
  int with_photo = 0;
  for (const auto& h : page->rows) {
    if (h.foto_attachment_id.Empty()) {
      EXPECT_FALSE(h.foto_attachment.has_value());
      continue;
    }
    ++with_photo;
    // ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(h.foto_attachment.has_value()) << h.designation;
    EXPECT_EQ(h.foto_attachment->id, h.foto_attachment_id);
    ASSERT_TRUE(h.foto_attachment->file.has_value());
    EXPECT_EQ(h.foto_attachment->file->mime_type, "image/png");
  }
  // Keeps the loop from passing without having checked a photo, for example if the ids were not
  // read back.
  EXPECT_EQ(with_photo, 3);

  auto one = repo_->GetByID(ctx_, page->rows.front().id);
  // The outer value says that the read worked, the inner one that the row was found. Reading a
  // single row must attach the photo just as the list does.
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_TRUE((*one)->foto_attachment.has_value());
}

// ---- audit names, create, update, identifier probe ----

TEST_F(HelicopterTest, AuditNamesTakeTheFirstNonEmptyOfFullNameUsernameAndEmail) {
  struct Case {
    const char* first;
    const char* last;
    const char* username;
    const char* email;
    const char* name;
  };
  // First and last name are joined with a blank and then trimmed outside, so " Anna " and "Berg"
  // keep two blanks in between. In the third case the joined name is nothing but blanks and the
  // username is missing, which leaves the trimmed email.
  for (const Case& c :
       {Case{" Anna ", "Berg", "anna", "a@x.test", "Anna  Berg"}, Case{"", "", " pilot ", "p@x.test", "pilot"},
        Case{" ", " ", "", " crew@x.test ", "crew@x.test"}, Case{"", "Solo", "", "s@x.test", "Solo"}}) {
    const Id user = kernel::uuidv7::MustNew();
    // An empty username is stored as NULL, so the cases also show that NULL is passed over and
    // doesn't turn the whole name into NULL.
    const db::Param username = std::string_view(c.username).empty() ? db::Param(nullptr) : db::Param(c.username);
    Insert("users",
           {{"id", user}, {"email", c.email}, {"first_name", c.first}, {"last_name", c.last}, {"username", username}});
    Helicopter h;
    h.designation = h.identifier = std::string("N-") + c.email;
    h.type = "EC135";
    h.created_by = user;
    ASSERT_TRUE(repo_->Create(ctx_, h).has_value());
    const Helicopter back = Reload(h.id);
    EXPECT_EQ(back.created_by_name, c.name) << c.email;
    // updated_by was not set, and a missing user gives an empty name and not a failed read.
    EXPECT_EQ(back.updated_by_name, "") << c.email;
  }
}

class HelicopterWithoutUsersTest : public HelicopterTest {
 protected:
  // Set in the constructor because GoogleTest runs SetUp after it; changing the flag in the test
  // body would be too late for the setup.
  HelicopterWithoutUsersTest() { with_users_ = false; }
};

TEST_F(HelicopterWithoutUsersTest, NamesAreEmptyAndReadsSucceed) {
  // Guards the test itself: with a users table present the checks below would pass without
  // covering the query that leaves out the join.
  ASSERT_FALSE(repo_->HasUsersTable());
  Helicopter h = Make("Alone", "A-1");
  // Asks for an explicit sort, so the ordering is tried on the query without the join too.
  auto page = service_->List(ctx_, {.sort = "sortkey"});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows.front().created_by_name, "");
  EXPECT_EQ(Reload(h.id).designation, "Alone");
}

TEST_F(HelicopterTest, CreateKeepsARequestedFalseAndStoresEveryColumn) {
  Helicopter h;
  h.designation = "Christoph 1";
  h.identifier = "D-HABC";
  h.type = "EC135";
  h.sortkey = 3;
  h.engine_1 = "Arriel";
  h.consumption_lt_min = 21.5;
  h.tgb = h.dry = true;
  h.utc_offset = -2;
  h.note = "note";
  // A stored true would mean that a default replaced the requested value, which is easy to do by
  // accident for a false flag.
  h.is_active = false;
  ASSERT_TRUE(repo_->Create(ctx_, h).has_value());
  // Create writes the new id back into the object passed in, and the read below relies on it.
  EXPECT_FALSE(h.id.Empty());
  const Helicopter back = Reload(h.id);
  EXPECT_FALSE(back.is_active);
  EXPECT_EQ(back.sortkey, 3);
  EXPECT_EQ(back.engine_1, "Arriel");
  EXPECT_DOUBLE_EQ(back.consumption_lt_min, 21.5);
  // nr1 was left alone; checking it too would reveal flags stored in each other's columns.
  EXPECT_TRUE(back.tgb && back.dry && !back.nr1);
  EXPECT_EQ(back.utc_offset, -2);
  EXPECT_EQ(back.report_sequence, 0);
  // A new row carries one and the same time in both columns.
  EXPECT_EQ(back.created_at, back.updated_at);
}

TEST_F(HelicopterTest, AFailedCreateLeavesNoRow) {
  Make("First", "SAME");
  Helicopter h;
  h.designation = "Second";
  h.identifier = "SAME";
  h.type = "EC135";
  auto done = repo_->Create(ctx_, h);
  ASSERT_FALSE(done.has_value());
  // The first row is still there and the second is not: the identifier is unique in the store
  // itself, and a refused create leaves nothing behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 1);
}

TEST_F(HelicopterTest, UpdateWritesTheRowButLeavesTheReportSequenceAndAnUnknownIdIsNotFound) {
  Helicopter h = Make("Old", "D-HOLD");
  // The draw raises the stored sequence to 1 while h still holds the older copy.
  ASSERT_TRUE(repo_->NextReportNumber(ctx_, h.id).has_value());
  h.designation = "New";
  h.report_sequence = 0;  // as read before the draw
  h.sortkey.reset();
  ASSERT_TRUE(repo_->Update(ctx_, h).has_value());
  const Helicopter back = Reload(h.id);
  EXPECT_EQ(back.designation, "New");
  // Had Update written the whole object, the sequence would be back at 0 and the next draw would
  // hand out a number already used.
  EXPECT_EQ(back.report_sequence, 1);

  // A copy with a new id is valid in its other fields, so the unknown id is the one reason left
  // for the refusal.
  Helicopter ghost = h;
  ghost.id = kernel::uuidv7::MustNew();
  auto missing = repo_->Update(ctx_, ghost);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(core::db::ErrNotFound()));
}

TEST_F(HelicopterTest, ExistsByIdentifierComparesTrimmedUpperCaseAndLeavesOutTheGivenRow) {
  const Helicopter h = Make("A", "ABC");
  // " abc " finds ABC after trimming and upper-casing. The same text with the row's own id left
  // out finds nothing, which lets an update keep its identifier. In the last case the excluded id
  // belongs to no row, so the match stays.
  for (auto [identifier, exclude, found] : {std::tuple{" abc ", Id(), true},
                                            {"abc", h.id, false},
                                            {"abd", Id(), false},
                                            {"ABC", kernel::uuidv7::MustNew(), true}}) {
    auto exists = repo_->ExistsByIdentifier(ctx_, identifier, exclude);
    ASSERT_TRUE(exists.has_value()) << exists.error().Message();
    EXPECT_EQ(*exists, found) << identifier;
  }
}

// ---- report numbers ----

TEST_F(HelicopterTest, ReportNumbersFollowTheIdentifierBase) {
  struct Case {
    const char* identifier;
    std::int64_t sequence_before;
    std::vector<std::string> numbers;
  };
  // ABC-0001 as an identifier doesn't use up its own number: the first draw gives ABC-0001,
  // because counting starts from report_sequence and not from the suffix. At 9999 the next number
  // grows to five digits.
  for (const Case& c : {Case{"ABC-0001", 0, {"ABC-0001", "ABC-0002"}}, Case{"XYZ", 0, {"XYZ-0001"}},
                        Case{"ABC-12345", 0, {"ABC-12345-0001"}}, Case{"-0001", 0, {"-0001-0001"}},
                        Case{"LONG", 9999, {"LONG-10000"}}}) {
    const Helicopter h = Make(c.identifier, c.identifier);
    // Set by SQL, because Update leaves this column alone.
    Sql("UPDATE helicopters SET report_sequence = " + std::to_string(c.sequence_before) + " WHERE identifier = '" +
        c.identifier + "'");
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      auto drawn = service_->NextReportNumber(ctx_, h.id);
      ASSERT_TRUE(drawn.has_value()) << drawn.error().Message();
      EXPECT_EQ(drawn->number, c.numbers[i]) << c.identifier;
      // The i-th draw, counted from 0, is the stored start plus i plus 1: with 9999 before, the
      // first draw is 10000.
      EXPECT_EQ(drawn->sequence, c.sequence_before + static_cast<std::int64_t>(i) + 1) << c.identifier;
    }
  }
}

TEST_F(HelicopterTest, ConcurrentDrawsGetDistinctSequences) {
  const Helicopter h = Make("Busy", "BUSY");
  constexpr int kDraws = 20;
  auto sequences = testenv::AtOnce(kDraws, [&](int) -> std::int64_t {
    // Each thread passes its own context instead of sharing the fixture's ctx_.
    auto drawn = repo_->NextReportNumber(kernel::Context(), h.id);
    // A failed draw becomes 0, which no successful draw here returns. It would sort to the front
    // and break the comparison with 1 to 20.
    return drawn ? drawn->sequence : 0;
  });
  // The threads finish in any order, so the values are sorted first; what counts is that there is
  // no gap and no repeat.
  std::sort(sequences.begin(), sequences.end());
  std::vector<std::int64_t> expected(kDraws);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected);
  EXPECT_EQ(Reload(h.id).report_sequence, kDraws);
}

TEST_F(HelicopterTest, ABlankIdentifierOrAnUnknownIdDrawsNothing) {
  const Helicopter h = Make("Blank", "   ");
  // A start other than 0 makes it visible if the refused draw were to raise or reset the counter.
  Sql("UPDATE helicopters SET report_sequence = 7");
  auto drawn = repo_->NextReportNumber(ctx_, h.id);
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error().Message(), "helicopter identifier is empty");
  EXPECT_EQ(Reload(h.id).report_sequence, 7);

  auto unknown = repo_->NextReportNumber(ctx_, kernel::uuidv7::MustNew());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(core::db::ErrNotFound()));
}

TEST_F(HelicopterTest, ADrawRacingAnUpdateKeepsItsSequence) {
  const Helicopter h = Make("Race", "RACE");
  // The writer read the row, a draw commits, then the writer stores its copy.
  Helicopter read = Reload(h.id);
  auto drawn = repo_->NextReportNumber(ctx_, h.id);
  ASSERT_TRUE(drawn.has_value());
  read.note = "changed meanwhile";
  ASSERT_TRUE(service_->Update(ctx_, read).has_value());
  // The writer's copy still held the sequence from before the draw. Storing it must not take the
  // counter back.
  EXPECT_EQ(Reload(h.id).report_sequence, drawn->sequence);
  auto next = repo_->NextReportNumber(ctx_, h.id);
  ASSERT_TRUE(next.has_value());
  // If the old value 0 had been written, this draw would return RACE-0001 a second time.
  EXPECT_EQ(next->number, "RACE-0002");
}

// ---- delete ----

TEST_F(HelicopterTest, DeleteIsRefusedByASoftDeletedReserveAircraftAndAnUnknownIdIsNoError) {
  const Helicopter kept = Make("Kept", "K-1");
  // Neither a takeover nor a live reserve aircraft exists here, so the helicopter doesn't count as
  // booked. The soft-deleted row still refers to it, and that is enough to refuse a hard delete.
  Book(kept, {.takeover = false, .reserve_deleted = true});
  auto refused = service_->Delete(ctx_, kept.id);
  ASSERT_FALSE(refused.has_value());
  const auto* conflict = kernel::apperrors::AsDeleteConflict(refused.error());
  // The conversion gives null for any other kind of error, so this has to hold before the message
  // is read.
  ASSERT_NE(conflict, nullptr) << refused.error().Message();
  EXPECT_THAT(conflict->Message(), HasSubstr("reserve acs"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM helicopters"), 1);

  // Deleting what isn't there is a success at this level; a caller that wants to report it as
  // missing has to find out separately.
  EXPECT_TRUE(service_->Delete(ctx_, kernel::uuidv7::MustNew()).has_value());
  const Helicopter gone = Make("Gone", "G-1");
  ASSERT_TRUE(service_->Delete(ctx_, gone.id).has_value());
  auto read = repo_->GetByID(ctx_, gone.id);
  // For GetByID a missing row is a successful read with an empty optional, whereas Update and
  // NextReportNumber answer an unknown id with ErrNotFound.
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

}  // namespace
