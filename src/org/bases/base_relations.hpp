#pragma once
// What a read of bases brings along from other tables, loaded once for a
// whole page: the categories, the photo attachments with their files, and
// the contact roles with the contacts' names. Each kind costs one statement
// (the photos two: attachments, then files), none when the page names
// nothing of it; id sets are de-duplicated before they go into an IN list.
//
//   auto found = org::LoadBaseRelations(ctx, db, page, {.categories = true});
//   if (!found) ...
//   org::ApplyBaseRelations(page, *found);
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "files/records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"
#include "org/bases/base.hpp"

namespace org {

struct BaseRelations {
  std::map<Id, BaseCategory> categories;   // by category id
  std::map<Id, files::Attachment> photos;  // by attachment id, with the file when it exists
  // By base id: the contacts of the two base roles in the order of their
  // save (other role codes skipped).
  std::map<Id, std::vector<Id>> responsible;
  std::map<Id, std::vector<Id>> chief;
  std::map<Id, std::pair<std::string, std::string>> names;  // contact id: first and last name
};

struct BaseRelationKinds {
  bool categories = false;  // the list fills them, a get does not
  bool photos = true;
  bool roles = true;
};

kernel::Result<BaseRelations> LoadBaseRelations(const kernel::Context& ctx, core::db::Executor& db,
                                                std::span<const Base> bases, BaseRelationKinds kinds = {});

// Fills what was loaded into the bases: the category and photo records,
// the two id lists and the two person lists (an id without a users row
// gets empty names).
void ApplyBaseRelations(std::span<Base> bases, const BaseRelations& found, BaseRelationKinds kinds = {});

// The ids in their first order, each once, empty ids left out.
std::vector<Id> DistinctBaseIds(std::span<const Id> ids);

}  // namespace org
