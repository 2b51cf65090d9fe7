/*
 * Turns the id texts of a link set into ids, and reads, writes and declares the link table that
 * holds them. Input passes through the parser twice, first to refuse a bad entry and then to fill
 * the record's member. Writing compares that member with the stored rows and changes only the
 * difference, so it relies on the caller's transaction to make its statements one unit. The
 * schema's key over owner and target is what refuses a pair the writer inserts twice.
 */
#include "core/entity/relations.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/entity/parts.hpp"
#include "core/schema/record.hpp"
#include "kernel/text.hpp"

namespace core::entity::detail {

std::vector<Id> DistinctIds(std::span<const Id> values) {
  std::vector<Id> out;
  std::unordered_set<Id> seen;
  for (const Id& id : values) {
    if (!id.Empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// One bad entry discards the whole list, while blank entries are passed over and an empty list
// gives an empty set. Given one UUID in upper and in lower case, Dedupe::Bytes returns one id and
// Dedupe::Text returns the same id twice, since the texts differ.
std::optional<std::vector<Id>> ParseLinkIds(const std::vector<std::string>& texts, Dedupe dedupe) {
  std::vector<Id> out;
  std::unordered_set<Id> bytes;
  std::set<std::string, std::less<>> seen_texts;
  for (const auto& given : texts) {
    const std::string_view text = kernel::text::TrimSpace(given);
    if (text.empty()) continue;
    auto id = Id::Parse(text);
    if (!id) return std::nullopt;
    const bool repeat = dedupe == Dedupe::Bytes ? !bytes.insert(*id).second : !seen_texts.emplace(text).second;
    if (!repeat) out.push_back(*id);
  }
  return out;
}

// Runs the same parse as the field's assign with the same dedupe, so input accepted here cannot
// fail there and fall back to an empty set.
std::optional<kernel::jsonapi::ErrorObject> RefuseLinkIds(std::string_view json, const Decoded& in, Dedupe dedupe) {
  if (ParseLinkIds(in.list, dedupe)) return std::nullopt;
  return parts::Invalid(std::string(json) + " contains invalid UUID", "/data/attributes/" + std::string(json));
}

kernel::Result<std::vector<LinkRow>> ReadLinks(const kernel::Context& ctx, core::db::Executor& db,
                                               const LinkTable& link, const std::vector<Id>& owners) {
  // Names are quoted because they are joined into the statement text; only the ids are bound.
  const std::string owner = core::db::QuoteIdent(link.owner), target = core::db::QuoteIdent(link.target);
  // Rows with an own id keep the order they were written in (time-ordered
  // ids); pairs are ordered by the linked id.
  const std::string order = link.row_id ? "`id`" : target;
  const std::string row_id = link.row_id ? ", `id`" : "";
  auto rows = db.Query(ctx,
                       "SELECT " + owner + ", " + target + row_id + " FROM " + core::db::QuoteIdent(link.table) +
                           " WHERE " + owner + " IN (?) ORDER BY " + owner + ", " + order,
                       {core::db::In(owners)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<LinkRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The positions follow the select list; the third column is selected only with row_id, so it
    // must not be read otherwise.
    out.push_back({.owner = row.Get<Id>(0), .target = row.Get<Id>(1), .id = link.row_id ? row.Get<Id>(2) : Id()});
  }
  return out;
}

// With stored targets {A, B} and wanted {B, C}, an update deletes A, leaves B's row untouched with
// its own id, and inserts C. A create skips the comparison and inserts every target.
kernel::Result<void> WriteLinks(const kernel::Context& ctx, core::db::Executor& db, const LinkTable& link,
                                const Id& owner, const std::vector<Id>& targets, Write write) {
  const std::string table = core::db::QuoteIdent(link.table);
  const std::string owner_col = core::db::QuoteIdent(link.owner), target_col = core::db::QuoteIdent(link.target);
  std::vector<Id> missing = targets;
  if (write == Write::Update) {
    // The lock keeps the rows read here from changing until the transaction ends, so the
    // difference computed below still holds when it is written.
    auto rows =
        db.Query(ctx, "SELECT " + target_col + " FROM " + table + " WHERE " + owner_col + " = ? FOR UPDATE", {owner});
    if (!rows) return std::unexpected(rows.error());
    std::unordered_set<Id> wanted(targets.begin(), targets.end()), present;
    std::vector<Id> stale;
    for (const auto& row : *rows) {
      Id id = row.Get<Id>(0);
      present.insert(id);
      if (!wanted.contains(id)) stale.push_back(id);
    }
    // An IN list needs at least one value, so nothing is sent when no row is stale.
    if (!stale.empty()) {
      auto gone = db.Exec(ctx, "DELETE FROM " + table + " WHERE " + owner_col + " = ? AND " + target_col + " IN (?)",
                          {owner, core::db::In(stale)});
      if (!gone) return std::unexpected(gone.error());
    }
    // A row already there serves one entry; a second entry of the same id
    // (two spellings kept by Dedupe::Text) is inserted and meets the key.
    std::unordered_set<Id> kept;
    std::erase_if(missing, [&](const Id& id) { return present.contains(id) && kept.insert(id).second; });
  }
  if (missing.empty()) return {};
  std::vector<std::string> columns;
  // The column order here must match the order in which each row's values are appended below.
  if (link.row_id) columns.emplace_back("id");
  columns.push_back(link.owner);
  columns.push_back(link.target);
  // New row ids ascend in list order, so that reading by id gives the order
  // the rows were written in (ids of one millisecond are otherwise random).
  std::vector<Id> ids(link.row_id ? missing.size() : 0);
  for (Id& id : ids) core::schema::AssignIdIfEmpty(id);
  std::sort(ids.begin(), ids.end());
  std::vector<core::db::Params> values;
  values.reserve(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const Id& target = missing[i];
    core::db::Params row;
    if (link.row_id) row.emplace_back(ids[i]);
    row.emplace_back(owner);
    row.emplace_back(target);
    values.push_back(std::move(row));
  }
  // Only tables with row_id have the created_at and updated_at columns.
  auto done = core::db::Insert(ctx, db, link.table, std::move(columns), std::move(values), {.timestamps = link.row_id});
  if (!done) return std::unexpected(done.error());
  return {};
}

core::db::Table LinkTableSchema(const LinkTable& link, std::string_view owner_table, std::string_view target_table) {
  namespace db = core::db;
  db::Table t{.name = link.table};
  if (link.row_id) t.columns.push_back(db::Id("id").PrimaryKey());
  t.columns.push_back(db::Id(link.owner).NotNull());
  t.columns.push_back(db::Id(link.target).NotNull());
  if (link.row_id) {
    for (auto& c : db::Timestamps()) t.columns.push_back(c);
    // With an own id as primary key, this index takes over keeping each pair unique.
    t.indexes.push_back({.name = link.unique_index.empty() ? "uq_" + link.table : link.unique_index,
                         .columns = {link.owner, link.target},
                         .unique = true});
  } else {
    t.primary_key = {link.owner, link.target};
  }
  if (!link.owner_index.empty()) t.indexes.push_back({.name = link.owner_index, .columns = {link.owner}});
  // The key over the pair starts with the owner, so finding rows by target needs an index of its
  // own.
  t.indexes.push_back({.name = link.target_index.empty() ? "idx_" + link.table + "_" + link.target : link.target_index,
                       .columns = {link.target}});
  t.foreign_keys.push_back({.columns = {link.owner},
                            .ref_table = std::string(owner_table),
                            .on_update = link.on_update,
                            .on_delete = link.on_delete});
  // Without a target table there is no foreign key on the target, and the database accepts an id
  // that names no row.
  if (!target_table.empty()) {
    t.foreign_keys.push_back({.columns = {link.target},
                              .ref_table = std::string(target_table),
                              .on_update = link.on_update,
                              .on_delete = link.on_delete});
  }
  return t;
}

// No ids give "[]", which is still a valid JSON array.
std::string IdArray(std::span<const Id> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += ids[i].ToString();
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace core::entity::detail
