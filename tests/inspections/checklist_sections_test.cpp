// The checklist sections on a real server and a moto bucket: the section
// summaries with their download addresses, the inspection and helicopter
// summaries and their answers, and the section writes with their refusals.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/entity/entity.hpp"
#include "kernel/database_error.hpp"
#include "kernel/handler_helpers.hpp"
#include "sections_fixture.hpp"

namespace sectionstest {
namespace {

namespace json = boost::json;
using inspections::FileChecklistItem;
using kernel::handlers::IDString;

// What a write step gave: 0 for success, the refusal's status, or -1 for a
// failure; with the refusal's title, detail and pointer.
struct Outcome {
  // The defaults describe success, so an empty Outcome is what a step that passed must equal.
  int status = 0;
  std::string title;
  std::string detail;
  std::string pointer;
  // Compares status and all three texts, so a refusal with the right status but the wrong pointer
  // still fails.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Sorts a result into three cases: success gives the empty Outcome, a ValidationError gives its
// parts, and another error gives -1 with its message as detail, so an unexpected database failure
// is readable in the test output.
Outcome OutcomeOf(const kernel::Result<void>& r) {
  if (r) return {};
  const auto* v = r.error().As<inspections::ValidationError>();
  if (!v) return {.status = -1, .detail = r.error().Message()};
  return {v->Status(), v->Title(), v->Detail(), v->Pointer()};
}
// GoogleTest finds this by argument lookup when a comparison fails, so it has to stay in the
// namespace of Outcome.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.status << " " << o.title << " / " << o.detail << " @ " << o.pointer;
}

// The status and title are the same in the refusals tested here, so cases name just the detail and
// the pointer.
Outcome Refused(std::string detail, std::string pointer) {
  return {422, "Validation error", std::move(detail), std::move(pointer)};
}

// One written object, parsed.
template <class Fn>
json::object Written(Fn fill) {
  // The attribute writer adds members but no braces, so the object is opened here and closed once
  // the writer is gone.
  std::string out = "{";
  {
    core::entity::AttributeWriter w(out);
    fill(w);
  }
  out += "}";
  // The parser throws on malformed text, so a missing or extra comma from the writer fails the
  // test here.
  return json::parse(out).as_object();
}

// Handed to the section calls and expected back in their refusals.
constexpr const char* kPointer = "/data/attributes/file_checklist";

class ChecklistSectionsTest : public SectionsTest {
 protected:
  // The inspection's ticks by file.
  std::map<Id, bool> Ticks(const Id& fi) {
    // A file without a row is missing from the map. Comparing the whole map therefore also catches
    // rows that should not exist, which reading single entries would not.
    auto rows = checklist_->ListByInspectionID(ctx_, fi);
    EXPECT_TRUE(rows.has_value());
    std::map<Id, bool> out;
    if (rows) {
      for (const auto& r : *rows) out[r.helicopter_file_id] = r.is_done;
    }
    return out;
  }
};

TEST_F(ChecklistSectionsTest, ASectionWithoutFilesIsEmptyAndItsFileChecklistIsStillWritten) {
  auto h = Helicopter();
  const Id fi = Inspection();
  auto s = Sections().buildInspectionChecklistSection(ctx_, fi, h.id, "afi");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->total, 0);
  EXPECT_EQ(s->completed, 0);
  inspections::BeforeSection before;
  // Copies just the summary part; the stage fields of the section stay unset.
  static_cast<inspections::SectionSummary&>(before) = *s;
  auto o = Written([&](auto& w) { inspections::WriteBeforeSection(w, before); });
  // The text is compared, not the parsed value, so the order of the members counts too. The empty
  // list must be written, while the unset stage fields leave no member behind.
  EXPECT_EQ(json::serialize(o), R"({"total":0,"completed":0,"file_checklist":[]})");
}

TEST_F(ChecklistSectionsTest, FilesInPositionOrderWithTheirTicksAndWithoutStorageNoAddress) {
  auto h = Helicopter();
  const Id fi = Inspection();
  // The file at position 2 is created first, so the order of creation cannot pass for the order of
  // position.
  auto second = File(h, "bfi", 2, " second.pdf ");
  auto first = File(h, "bfi", 1, "first.pdf");
  // A file of another section, which must not add to the total of 2.
  File(h, "fpwb", 1);
  Tick(fi, second.id, true);
  // A tick row with false exists but is not done, so completed is 1 and not the number of rows.
  Tick(fi, first.id, false);

  auto s = Sections().buildInspectionChecklistSection(ctx_, fi, h.id, "bfi");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->total, 2);
  EXPECT_EQ(s->completed, 1);
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[0].helicopter_file_id, IDString(first.id));
  EXPECT_FALSE(s->items[0].is_done);
  EXPECT_EQ(s->items[1].helicopter_file_id, IDString(second.id));
  EXPECT_TRUE(s->items[1].is_done);
  EXPECT_EQ(s->items[1].file_attachment_id, IDString(second.file_attachment_id));
  // The name was given with blanks around it. Comparing the last ten characters, the length of
  // "second.pdf", shows that the trailing blank is gone without fixing what stands before the
  // name.
  EXPECT_EQ(s->items[1].file_name.substr(s->items[1].file_name.size() - 10), "second.pdf");
  EXPECT_EQ(s->items[1].download_url, "");
  // The done list holds the ticked file alone, although both files have a row.
  ASSERT_EQ(s->done.size(), 1u);
  EXPECT_EQ(s->done[0].helicopter_file_id, IDString(second.id));

  auto item = Written([&](auto& w) { inspections::WriteChecklistItem(w, s->items[1]); });
  // An empty address is left out of the written object instead of being sent as an empty text.
  EXPECT_FALSE(item.contains("download_url"));
  EXPECT_EQ(item.at("file_attachment_id").as_string(), IDString(second.file_attachment_id));
  EXPECT_TRUE(item.at("is_done").as_bool());
}

TEST_F(ChecklistSectionsTest, WithStorageTheAddressFetchesTheStoredDocument) {
  auto h = Helicopter();
  File(h, "fpwb", 1);
  // The argument turns storage on; the other tests call Sections() without it and get no address.
  auto s = Sections(true).buildInspectionChecklistSection(ctx_, Inspection(), h.id, "fpwb");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->items.size(), 1u);
  const std::string url = s->items[0].download_url;
  ASSERT_FALSE(url.empty());
  // The address is fetched as it was returned, so it must work by itself for whoever receives it.
  auto got = storagetest::Call("GET", url, {});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "content");
}

TEST_F(ChecklistSectionsTest, TheInspectionSummaryShowsBothSectionsAndTheStageFields) {
  auto h = Helicopter();
  const Id fi = Inspection("2026-04-15 00:00:00");
  Reserve(h.id, fi);
  auto bfi = File(h, "bfi", 1);
  auto fpwb = File(h, "fpwb", 1);
  // Just the fpwb file is ticked, which gives 0 of 1 done in the before section and 1 done in the
  // prepare section.
  Tick(fi, fpwb.id, true);

  // No stage rows: no fields of either section.
  auto read = Sections().buildCreateInspectionSummary(ctx_, fi, h.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Refers into read, which has to outlive it.
  const auto& bare = **read;
  EXPECT_EQ(bare.id, IDString(fi));
  // The stored midnight time is cut off: the summary shows the date alone.
  EXPECT_EQ(bare.inspection_date, "2026-04-15");
  EXPECT_FALSE(bare.before.fields.has_value());
  EXPECT_FALSE(bare.prepare.prepare_fields.has_value());
  EXPECT_EQ(bare.before.total, 1);
  EXPECT_EQ(bare.before.completed, 0);
  EXPECT_EQ(bare.prepare.completed, 1);

  // A before-flight row with a unit and no amount; a preparation row with
  // every flag false.
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "INSERT INTO before_flight_inspections (id, flight_inspection_id, oil_engine_nr1_checked, "
                          "fuel_unit, fuel_added_amount) VALUES (?, ?, 1, 'KG', 12.5)",
                          {kernel::uuidv7::MustNew(), fi}));
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO flight_prep_checks (id, flight_inspection_id) VALUES (?, ?)",
                          {kernel::uuidv7::MustNew(), fi}));
  auto full = Sections().buildCreateInspectionSummary(ctx_, fi, h.id);
  ASSERT_TRUE(full.has_value() && full->has_value());
  auto o = Written([&](auto& w) { inspections::WriteInspectionSummary(w, **full); });
  // Columns that are NULL are left out, so no fuel_amount appears beside the unit. Parsed objects
  // are compared, so the order of members does not matter here.
  EXPECT_EQ(o.at("before").at("fields"),
            json::parse(R"({"oil_engine_nr1_checked":true,"fuel_unit":"KG","fuel_added_amount":12.5})"));
  // Unlike the NULL columns above, false flags are written. The text is compared, which also fixes
  // their order.
  EXPECT_EQ(json::serialize(o.at("prepare").at("prepare_fields")),
            R"({"notam_briefing":false,"weather_briefing":false,"operational_flight_plan":false})");
  EXPECT_EQ(o.at("inspection_date").as_string(), "2026-04-15");
  EXPECT_EQ(o.at("prepare").at("done_file_checklist").as_array().size(), 1u);
  // The list of done files belongs to the prepare section; the before section is written without
  // it.
  EXPECT_FALSE(o.at("before").as_object().contains("done_file_checklist"));
  EXPECT_EQ(o.at("before").at("file_checklist").at(0).at("helicopter_file_id").as_string(), IDString(bfi.id));

  // A missing inspection: none.
  auto missing = Sections().buildCreateInspectionSummary(ctx_, kernel::uuidv7::MustNew(), h.id);
  // An unknown inspection is success with an empty optional, which a caller must tell apart from a
  // failed read.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// A read of the summary that fails is the error, never a summary without
// the part it could not read nor "no inspection".
TEST_F(ChecklistSectionsTest, AFailedReadOfTheSummaryIsTheError) {
  auto h = Helicopter();
  const Id fi = Inspection("2026-04-15 00:00:00");
  Reserve(h.id, fi);
  // Breaks the reads of one table per round, so each part of the two summaries gets its turn to
  // fail.
  for (const std::string table : {"flight_inspections", "flight_inspection_file_checklists", "helicopter_files",
                                  "before_flight_inspections", "flight_prep_checks", "helicopters"}) {
    SCOPED_TRACE(table);
    pool_->SetStatementFault([&](const kernel::Context&, std::string_view sql) -> std::optional<kernel::Error> {
      // The name is matched with its backticks, so "helicopters" does not also hit
      // helicopter_files. Statements on other tables run as usual.
      if (sql.find("FROM `" + table + "`") == std::string_view::npos) return std::nullopt;
      // 2013 is MySQL's error for a connection lost during a query.
      return kernel::Error(std::make_shared<kernel::DatabaseError>(2013, "HY000", "Lost connection"));
    });
    auto summary = Sections().buildCreateInspectionSummary(ctx_, fi, h.id);
    auto aircraft = Sections().buildAircraftSummary(ctx_, h.id);
    // The hook holds a reference to the loop's table, so it is taken out before the round ends,
    // and also before later statements could meet it.
    pool_->SetStatementFault(nullptr);
    // Two successes fail the test: the broken table must stop at least one of the summaries. Which
    // one is not checked, since a table need not be read by both.
    EXPECT_FALSE(summary.has_value() && aircraft.has_value());
  }
}

TEST_F(ChecklistSectionsTest, TheAircraftSummaryIsTrimmedAndNoneWhereItCannotBeRead) {
  auto h = Helicopter("  Christoph 9 ");
  auto s = Sections().buildAircraftSummary(ctx_, h.id);
  ASSERT_TRUE(s.has_value() && s->has_value());
  auto o = Written([&](auto& w) { inspections::WriteAircraftSummary(w, **s); });
  // The stored designation has blanks around it and is written without them.
  EXPECT_EQ(json::serialize(o), R"({"id":")" + IDString(h.id) + R"(","designation":"Christoph 9","identifier":")" +
                                    h.identifier + R"(","type":"EC135","aog":false,"is_active":true})");
  // The default id and an unknown one both give success with no summary, not an error.
  for (const Id& id : {Id(), kernel::uuidv7::MustNew()}) {
    auto none = Sections().buildAircraftSummary(ctx_, id);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  // Without a helicopter store there is nothing to read from, and that too gives no summary
  // instead of an error.
  inspections::ChecklistSections without({.helicopters = nullptr});
  auto unread = without.buildAircraftSummary(ctx_, h.id);
  ASSERT_TRUE(unread.has_value());
  EXPECT_FALSE(unread->has_value());
}

TEST_F(ChecklistSectionsTest, ValidationWantsEveryFileOfTheSectionOnceAndDone) {
  auto h = Helicopter();
  std::vector<std::string> f;
  // The ids are kept as text, the form in which a request's items carry them.
  for (int i = 0; i < 3; ++i) f.push_back(IDString(File(h, "afi", i + 1).id));
  const std::string other = IDString(File(h, "bfi", 1).id);
  const std::string all =
      "file_checklist must include all helicopter files for this section and every item must be marked done";
  struct Case {
    std::vector<FileChecklistItem> items;
    Outcome want;
  };
  // The cases also fix the order of the rules. Two items for three files give the message about
  // the whole section, so the wrong ones below have three items to get past the count. An item
  // that is both undone and no UUID is refused as undone, so that check comes first. The last case
  // passes with blanks around an id and the files in another order.
  const std::vector<Case> cases = {
      {{{f[0], true}, {f[1], true}}, Refused(all, kPointer)},
      {{{f[0], true}, {f[1], false}, {f[2], true}}, Refused("file_checklist item must be marked done", kPointer)},
      {{{f[0], true}, {f[0], true}, {f[2], true}}, Refused("helicopter_file_id is duplicated", kPointer)},
      {{{f[0], true}, {"nope", true}, {f[2], true}}, Refused("helicopter_file_id is invalid UUID", kPointer)},
      {{{f[0], true}, {other, true}, {f[2], true}},
       Refused("helicopter_file_id does not belong to selected helicopter/section", kPointer)},
      {{{"nope", false}, {f[1], true}, {f[2], true}}, Refused("file_checklist item must be marked done", kPointer)},
      {{{" " + f[2] + " ", true}, {f[0], true}, {f[1], true}}, {}},
  };
  for (const auto& c : cases) {
    // The section's files are looked up by helicopter and section, so the bfi id is refused here
    // although that file exists on the same helicopter.
    EXPECT_EQ(OutcomeOf(Sections().validateInspectionChecklistSectionComplete(ctx_, h.id, "afi", c.items, kPointer)),
              c.want);
  }
  // No files and no items pass.
  EXPECT_EQ(OutcomeOf(Sections().validateInspectionChecklistSectionComplete(ctx_, h.id, "fpwb", {}, kPointer)),
            Outcome{});
}

TEST_F(ChecklistSectionsTest, TheUpsertWritesTheTemplateThenRefusesAForeignFile) {
  auto h = Helicopter();
  const Id fi = Inspection();
  auto a = File(h, "afi", 1);
  auto b = File(h, "afi", 2);
  auto c = File(h, "afi", 3);
  auto foreign = File(h, "bfi", 1);
  Tick(fi, c.id, true);  // not mentioned: keeps its tick
  const Id actor = kernel::uuidv7::MustNew();
  auto sections = Sections();

  // The later duplicate wins; a foreign file is refused after the writes.
  auto r = sections.upsertInspectionFileChecklistSection(
      ctx_, fi, h.id, "afi", {{IDString(a.id), false}, {IDString(foreign.id), true}, {IDString(a.id), true}}, kPointer,
      actor);
  EXPECT_EQ(OutcomeOf(r), Refused("helicopter_file_id does not belong to selected helicopter/section", kPointer));
  // The valid writes stay although the call was refused. File a takes its later value, true; b was
  // not mentioned and gets a row with false; c keeps its tick; the foreign file gets no row.
  EXPECT_EQ(Ticks(fi), (std::map<Id, bool>{{a.id, true}, {b.id, false}, {c.id, true}}));
  // Both rows that were new carry the actor as creator and updater.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flight_inspection_file_checklists WHERE flight_inspection_id = ? AND "
                  "helicopter_file_id IN (?, ?) AND created_by = ? AND updated_by = ?",
                  {fi, a.id, b.id, actor, actor}),
            2);

  // An id that is no UUID is refused before anything is written.
  TakeStatements();
  // The valid item comes first and would tick b, so b still being unticked afterwards shows that
  // the ids are parsed before the first write.
  r = sections.upsertInspectionFileChecklistSection(ctx_, fi, h.id, "afi", {{IDString(b.id), true}, {"x-1", true}},
                                                    kPointer, actor);
  EXPECT_EQ(OutcomeOf(r), Refused("helicopter_file_id is invalid UUID", kPointer));
  EXPECT_FALSE(Ticks(fi)[b.id]);

  // An item without is_done clears the tick; rows that already match are
  // not written again.
  ASSERT_EQ(OutcomeOf(sections.upsertInspectionFileChecklistSection(ctx_, fi, h.id, "afi", {{IDString(c.id), false}},
                                                                    kPointer, actor)),
            Outcome{});
  // Just c changes: a keeps the tick from the refused call, since files that are not mentioned
  // keep what they have.
  EXPECT_EQ(Ticks(fi), (std::map<Id, bool>{{a.id, true}, {b.id, false}, {c.id, false}}));
  // Rows of other sections stay as they are.
  Tick(fi, foreign.id, true);
  // An empty list is accepted and mentions no file, so it has no tick to change.
  ASSERT_EQ(OutcomeOf(sections.upsertInspectionFileChecklistSection(ctx_, fi, h.id, "afi", {}, kPointer, actor)),
            Outcome{});
  // Indexing the map gives false for a missing row, so true means that the row is there and still
  // ticked.
  EXPECT_TRUE(Ticks(fi)[foreign.id]);
}

TEST_F(ChecklistSectionsTest, TheDeleteRemovesOnlyTheRowsOfTheSectionsFiles) {
  auto h = Helicopter();
  const Id fi = Inspection();
  // A second inspection that shares a file with the first shows that the delete is bound to the
  // inspection and not to the file alone.
  const Id other_fi = Inspection();
  auto afi1 = File(h, "afi", 1);
  auto afi2 = File(h, "afi", 2);
  auto bfi = File(h, "bfi", 1);
  auto fpwb = File(h, "fpwb", 1);
  for (const Id& file : {afi1.id, afi2.id, bfi.id, fpwb.id}) Tick(fi, file, true);
  Tick(other_fi, afi1.id, true);

  ASSERT_TRUE(Sections().deleteInspectionFileChecklistSection(ctx_, fi, h.id, "afi").has_value());
  // The whole map is compared: both afi rows are gone, not merely unticked, and the other two
  // sections keep theirs.
  EXPECT_EQ(Ticks(fi), (std::map<Id, bool>{{bfi.id, true}, {fpwb.id, true}}));
  EXPECT_EQ(Ticks(other_fi), (std::map<Id, bool>{{afi1.id, true}}));
}

}  // namespace
}  // namespace sectionstest
