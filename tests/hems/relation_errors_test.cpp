// The relation error translation: a refused foreign key found along an
// error's chain and named by its column or its parent table answers on the
// field; an unnamed one answers without a pointer; anything else is left to
// the caller.
#include "hems/relation_errors.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "hems/operational_data.hpp"
#include "kernel/database_error.hpp"

namespace {

// The server's text for a row whose key names no parent.
std::string Refused(const std::string& table, const std::string& column, const std::string& parent) {
  return "Cannot add or update a child row: a foreign key constraint fails (`oskren_test`.`" + table +
         "`, CONSTRAINT `fk_" + table + "_" + column + "` FOREIGN KEY (`" + column + "`) REFERENCES `" + parent +
         "` (`id`) ON DELETE CASCADE ON UPDATE CASCADE)";
}

kernel::Error DatabaseError(unsigned number, std::string message) {
  return kernel::Error(std::make_shared<kernel::DatabaseError>(number, "23000", std::move(message)));
}

TEST(RelationErrors, EachReferenceOfTheOperationalDataAnswersOnItsField) {
  struct Case {
    std::string table, column, parent, pointer, detail;
  } cases[] = {
      {"hems_operational_data", "land_id", "lands", "/data/attributes/land_id",
       "land_id references data that does not exist"},
      {"hems_operational_data", "vocation_id", "vocations", "/data/attributes/vocation_id",
       "vocation_id references data that does not exist"},
      {"hems_operational_data", "state_id", "federal_states", "/data/attributes/state_id",
       "state_id references data that does not exist"},
      {"hems_operational_data_forces_present", "force_present_id", "forces_present",
       "/data/attributes/force_present_ids", "one or more force_present_ids reference data that does not exist"},
      {"hems_operational_files", "file_attachment_id", "attachments", "/data/attributes/file_attachment_ids",
       "one or more file_attachment_ids reference data that does not exist"},
  };
  for (const auto& c : cases) {
    // Deeper in the chain, as the store's transaction hands it on.
    const auto err = kernel::Error::Wrap("create", DatabaseError(1452, Refused(c.table, c.column, c.parent)));
    const auto answer = hems::mapOperationRelationError(err, hems::OperationalDataRelationFields());
    ASSERT_TRUE(answer.handled) << c.column;
    EXPECT_EQ(answer.status, 422) << c.column;
    ASSERT_EQ(answer.errors.size(), 1u) << c.column;
    const auto& object = answer.errors[0];
    EXPECT_EQ(object.status, "422");
    EXPECT_EQ(object.title, "Validation error");
    EXPECT_EQ(object.detail, c.detail) << c.column;
    ASSERT_TRUE(object.source.has_value()) << c.column;
    EXPECT_EQ(object.source->pointer, c.pointer) << c.column;
  }
}

TEST(RelationErrors, EitherKeyFindsTheFieldAndOthersAreNotHandled) {
  const auto& fields = hems::OperationalDataRelationFields();
  // A message that names only the parent table, in capitals, still finds the field.
  auto by_table = hems::mapOperationRelationError(DatabaseError(1452, "FOREIGN KEY REFERENCES `LANDS`"), fields);
  ASSERT_TRUE(by_table.handled);
  EXPECT_EQ(by_table.errors.at(0).source->pointer, "/data/attributes/land_id");
  auto by_column = hems::mapOperationRelationError(DatabaseError(1452, "fails (`state_id`)"), fields);
  ASSERT_TRUE(by_column.handled);
  EXPECT_EQ(by_column.errors.at(0).source->pointer, "/data/attributes/state_id");

  // A key of no field, or no table at all: the generic answer, no pointer.
  for (const auto* table : {&fields, static_cast<const hems::RelationFieldTable*>(nullptr)}) {
    static const hems::RelationFieldTable kNone;
    const auto err = DatabaseError(1452, Refused("hems_operations", "mission_id", "missions"));
    auto unmatched = hems::mapOperationRelationError(err, table ? *table : kNone);
    ASSERT_TRUE(unmatched.handled);
    EXPECT_EQ(unmatched.status, 422);
    EXPECT_EQ(unmatched.errors.at(0).title, "Validation error");
    EXPECT_EQ(unmatched.errors.at(0).detail, "referenced relation data was not found");
    EXPECT_FALSE(unmatched.errors.at(0).source.has_value() && !unmatched.errors.at(0).source->pointer.empty());
  }

  // Another database error, or none: the caller answers it.
  EXPECT_FALSE(hems::mapOperationRelationError(DatabaseError(1062, "Duplicate entry (`land_id`)"), fields).handled);
  EXPECT_FALSE(hems::mapOperationRelationError(kernel::Error("references `lands`"), fields).handled);
}

}  // namespace
