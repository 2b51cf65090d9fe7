/*
 * Describes HEMS operations to the generic entity layer, as a date and three optional references
 * that are each shown as a nested record. The references are not looked up before a write: the
 * database's foreign keys and unique index decide, and the relation field table turns a broken key
 * into an answer on the request field that caused it. The nested records are read through the
 * column tables or entities of the modules that own them.
 */
#include "hems/operation.hpp"

#include "core/entity/relations.hpp"
#include "flights/records.hpp"
#include "hems/operation_category.hpp"
#include "hems/operational_data.hpp"

namespace hems {

namespace {

namespace e = core::entity;
using Op = HEMSOperation;

// The message covers an id that cannot be parsed. A well-formed id that names no row passes here
// and is caught by the foreign key, which answers through HEMSOperationRelationFields.
e::Field<Op> OperationReference(std::string json, kernel::Id Op::*member) {
  return e::Attr(std::move(json), member).Index().OmitEmpty().Message("invalid UUID");
}

// The operational data's columns, of which the nested record reads the id.
const core::db::ColumnTable<HEMSOperationalData>& OperationalDataColumns() {
  // The entity is made without a file manager because only its columns are wanted and its hooks
  // are never run from here. It is a temporary, so the column table is kept by value in the
  // static.
  static const auto columns = e::ColumnsOf(HEMSOperationalDataEntity(nullptr));
  return columns;
}

}  // namespace

// Pairs each reference column and its target table with the answer for a missing row. A create
// with an unknown mission_id breaks the key to missions, is answered 422 on
// /data/attributes/mission_id, and the words "references data that does not exist" select
// HEMS_OPERATION_RELATION_REFERENCE_INVALID. Rewording a detail here therefore needs the error
// table to follow.
const RelationFieldTable& HEMSOperationRelationFields() {
  static const RelationFieldTable fields = RelationFields({
      {"operational_data_id",
       "hems_operational_data",
       {"/data/attributes/operational_data_id", "operational_data_id references data that does not exist"}},
      {"hems_operation_category_id",
       "hems_operation_categories",
       {"/data/attributes/hems_operation_category_id",
        "hems_operation_category_id references data that does not exist"}},
      {"mission_id", "missions", {"/data/attributes/mission_id", "mission_id references data that does not exist"}},
  });
  return fields;
}

const e::Entity<Op>& HEMSOperationEntity() {
  // A second operation for a mission breaks the unique index, not a foreign key, so it answers 400
  // "Create failed" rather than 422. The search compares the date as text: 08:30 UTC on 1 May 2024
  // becomes "2024-05-01T08:30:00Z", which "2024-05" finds.
  static const e::Entity<Op> entity{
      .type = "hems_operation",
      .table = "hems_operations",
      .route = "/hems-operation",
      .permission = "hems_operation",
      .errors = {.module = "09",
                 .prefix = "HEMS_OPERATION",
                 .table = {{400, e::Title, {"invalid json"}, "HEMS_OPERATION_INVALID_JSON"},
                           {400, e::Title, {"create failed"}, "HEMS_OPERATION_CREATE_FAILED"},
                           {400, e::Title, {"update failed"}, "HEMS_OPERATION_UPDATE_FAILED"},
                           {400, e::Title, {"delete failed"}, "HEMS_OPERATION_DELETE_FAILED"},
                           {400, e::Title, {"list failed"}, "HEMS_OPERATION_LIST_FAILED"},
                           {400, e::Otherwise, {}, "INVALID_REQUEST"},
                           {404, e::Otherwise, {}, "HEMS_OPERATION_NOT_FOUND"},
                           {422, e::Detail, {"uuid is invalid"}, "HEMS_OPERATION_INVALID_UUID"},
                           {422, e::Detail, {"at least one attribute"}, "HEMS_OPERATION_ATTRIBUTES_REQUIRED"},
                           {422, e::Detail, {"date must be in rfc3339"}, "HEMS_OPERATION_DATE_INVALID_RFC3339"},
                           {422,
                            e::Detail,
                            {"references data that does not exist", "invalid uuid"},
                            "HEMS_OPERATION_RELATION_REFERENCE_INVALID"},
                           {422, e::Otherwise, {}, "HEMS_OPERATION_INVALID_PAYLOAD"},
                           {e::AnyStatus, e::Otherwise, {}, "INTERNAL_SERVER_ERROR"}},
                 .write_failure = RelationWriteFailure(HEMSOperationRelationFields())},
      .fields =
          {
              e::Attr("date", &Op::date).NotNull().Required().Sortable().Message("date must be in RFC3339 format"),
              OperationReference("operational_data_id", &Op::operational_data_id),
              OperationReference("mission_id", &Op::mission_id).Unique("uidx_hems_operations_mission_id"),
              OperationReference("hems_operation_category_id", &Op::hems_operation_category_id),
              e::EmbeddedRecord("operational_data", OperationalDataColumns(), &Op::operational_data_id, {},
                                [](const HEMSOperationalData& d, e::AttributeWriter& w) {
                                  // The column list before this writer is empty, so the id is the
                                  // one value to rely on. Showing another member needs its column
                                  // named there too.
                                  w.Text("id", d.id.ToString());
                                }),
              e::EmbeddedRecord("mission", flights::MissionColumns(), &Op::mission_id, {"flight_id", "type"},
                                [](const flights::Mission& m, e::AttributeWriter& w) {
                                  w.Text("id", m.id.ToString());
                                  // An empty flight_id or type is left out of the nested mission
                                  // instead of being shown as empty text, so a client has to
                                  // expect a mission with nothing but its id.
                                  if (!m.flight_id.Empty()) w.Text("flight_id", m.flight_id.ToString());
                                  if (!m.type.empty()) w.Text("type", m.type);
                                }),
              e::Embedded("hems_operation_category", HEMSOperationCategoryEntity(),
                          &Op::hems_operation_category_id, {.deleted_too = true, .members = {"id", "name", "type"}}),
          },
      .search = {"DATE_FORMAT(`hems_operations`.`date`, '%Y-%m-%dT%H:%i:%sZ')"},
      .foreign_keys = {SetNullReference("hems_operation_category_id", "hems_operation_categories"),
                       SetNullReference("mission_id", "missions"),
                       SetNullReference("operational_data_id", "hems_operational_data")},
      .rules = {.update_checks_id = false,
                .omit_empty_authors = true,
                .reference_guard = false,
                .update_nulls = e::Rules::Nulls::Ignore,
                .first_refusal_only = true},
      .list = {.search = {"filter[search]", "search"}, .order = e::NoOrder, .datatable = {.order = e::NoOrder}},
      .routes = {.get = true, .nested = true},
      .audit = {.shown = {e::CreatedAt, e::UpdatedAt, e::CreatedBy, e::UpdatedBy, e::DeletedAt, e::DeletedBy}},
  };
  return entity;
}

}  // namespace hems
