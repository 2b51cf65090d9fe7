#pragma once
// The entity frame: from one Entity declaration (core/entity/entity.hpp) the
// table for the migration, the store, the routes with their guards and
// API-document entries, the JSON:API resource and the error answers.
//
//   migrations.Add(core::entity::TableOf(VocationEntity()));
//   core::entity::Mount(v1, VocationEntity(), pool, guards);
//
// The routes under the entity's group, every one behind the group's sign-in
// guard and its own permission guard (core/entity/routes.hpp says which
// exist and how they are named):
//   POST   /create        "<permission>.create"  201, one resource
//   GET    /get-all       "<permission>.read"    200, list envelope
//   GET    /get-all/dt    "<permission>.read"    200, datatable envelope
//   GET    /get/:uuid     "<permission>.read"    200, one resource (when declared)
//   PATCH  /update/:uuid  "<permission>.update"  200, one resource
//   DELETE /delete/:uuid  "<permission>.delete"  200, {"type":"<type>_delete","attributes":{"deleted":true}}
//
// The store reads live rows only, under the request's scope when the entity
// declares one. Every write is one transaction (the row's statements, the
// guard and checks of a delete, the entity's steps); an update is conditioned
// on the row still being live and never writes deleted_at or deleted_by, so
// an update that overlaps the delete of its row never brings it back (it
// answers 404 and writes nothing). An update locks its row first (SELECT
// ... FOR UPDATE) and then reads it, applies the body and runs its checks in
// that same transaction: it changes only the attributes the request names,
// so two updates of different attributes both stay, and of one attribute
// the later one wins. The after-commit hook runs once the transaction is
// done; its failure is answered while the write stays.
//
// Every read of rows, the list's page as the one row of a get or of a write's
// answer, is one statement, a kept prepared statement: the rows in order,
// the list's total (a subquery over the same condition, so a page past the
// end alone needs a second statement to learn it) and the display names of
// the rows' authors (subqueries on `users`, by the name lookup's rule).
//
// The relation fields (core/entity/relations.hpp) read what the page needs
// once for the page, each with its own statements (an embedded resource one,
// a link set one, or two with its linked resources), never one per row; with
// a link set, create and update run in one transaction with its writes.
//
// A list costs what its answer needs, not what the table holds: the table
// derives an index for the default order and for every Sortable field, so a
// page reads its ids off an index and stops (an offset skips index entries,
// not rows), then its rows by id. The default Catalog order runs over two generated
// columns that hold its CASE terms (parts::CatalogOrder) and an index over
// the live rows' ordering columns (one per direction of "sortkey"), every
// Sortable field gets an index over (deleted_at, column), and the count reads
// the narrowest index, (deleted_at). Tables that grow without bound (audit
// log, files, flights, missions, operational data) get their list orders
// indexed the same way: an index that leads with the list's equality filter
// and follows the ORDER BY, CASE terms stored as generated columns.
//
// The frame's parts, one header each (this one brings them all, and Mount):
//   core/entity/table.hpp            the entity's columns and its table with those indexes
//   core/entity/frame_class.hpp      Frame<R>, with what each member promises
//   core/entity/frame_store.hpp      its statements, the reads and the writes of rows
//   core/entity/frame_resources.hpp  the JSON:API resource of a row
//   core/entity/frame_items.hpp      create, get, update and delete
//   core/entity/frame_lists.hpp      the list and the datatable
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/frame_class.hpp"
#include "core/entity/frame_items.hpp"
#include "core/entity/frame_lists.hpp"
#include "core/entity/frame_resources.hpp"
#include "core/entity/frame_store.hpp"
#include "core/entity/lists.hpp"
#include "core/entity/relations.hpp"
#include "core/entity/routes.hpp"
#include "core/entity/table.hpp"
#include "kernel/http/router.hpp"

namespace core::entity {

// The permission keys the entity's routes use, create, read, update, delete.
template <class R>
std::vector<std::string> PermissionKeys(const Entity<R>& e) {
  return {e.permission + ".create", e.permission + ".read", e.permission + ".update", e.permission + ".delete"};
}

// Mounts the entity's routes on the /api/v1 router (core/entity/routes.hpp):
// the public group when there are open routes, the guarded group with the
// `before` routes, the standard ones, the `after` routes and the routes hook,
// then the alias group; e must outlive the router.
template <class R>
std::shared_ptr<const Frame<R>> MountFrame(kernel::http::Router& v1, std::shared_ptr<const Frame<R>> frame,
                                           const Guards& guards);

template <class R>
std::shared_ptr<const Frame<R>> Mount(kernel::http::Router& v1, const Entity<R>& e,
                                      std::shared_ptr<core::db::Pool> pool, const Guards& guards) {
  return MountFrame(v1, std::make_shared<const Frame<R>>(e, std::move(pool)), guards);
}

// The same for a declaration built when mounting (its hooks holding
// collaborators made at start-up): the frame keeps it alive.
template <class R>
std::shared_ptr<const Frame<R>> Mount(kernel::http::Router& v1, std::shared_ptr<const Entity<R>> e,
                                      std::shared_ptr<core::db::Pool> pool, const Guards& guards) {
  struct Owned {
    Owned(std::shared_ptr<const Entity<R>> e, std::shared_ptr<core::db::Pool> pool)
        : entity(std::move(e)), frame(*entity, std::move(pool)) {}
    std::shared_ptr<const Entity<R>> entity;  // before the frame that refers to it
    Frame<R> frame;
  };
  auto owned = std::make_shared<const Owned>(std::move(e), std::move(pool));
  return MountFrame(v1, std::shared_ptr<const Frame<R>>(owned, &owned->frame), guards);
}

// Mounts the routes of a frame (as Mount does).
template <class R>
std::shared_ptr<const Frame<R>> MountFrame(kernel::http::Router& v1, std::shared_ptr<const Frame<R>> frame,
                                           const Guards& guards) {
  using kernel::http::Handler;
  using kernel::http::Router;
  using F = Frame<R>;
  const Entity<R>& e = frame->entity();
  const Routes<R>& rs = e.routes;
  auto steps = [&](const std::string& key, FrameHandler<R> handler) {
    std::vector<Handler> out;
    if (!key.empty() && guards.permission) out.push_back(guards.permission(key));
    out.push_back([frame, handler = std::move(handler)](kernel::http::Exchange& ex) { return handler(*frame, ex); });
    return out;
  };
  auto standard = [&](Standard which, FrameHandler<R> handler) {
    for (const auto& own : rs.own) {
      if (own.route == which && own.handler) return own.handler;
    }
    return handler;
  };
  auto extras = [&](Router& group, const std::vector<ExtraRoute<R>>& routes) {
    for (const auto& x : routes) {
      if (!x.follows) group.Add(x.method, x.path, steps(x.permission, x.handler), x.doc);
    }
  };
  // The `after` routes that follow the standard route which.
  auto following = [&](Router& group, Standard which) {
    for (const auto& x : rs.after) {
      if (x.follows == which) group.Add(x.method, x.path, steps(x.permission, x.handler), x.doc);
    }
  };
  const std::string& t = e.type;
  const std::string read = e.permission + ".read";
  auto lists = [&](Router& group, bool guarded) {
    if (rs.list) {
      group.Get("/get-all", steps(read, standard(Standard::List, &F::HandleList)),
                detail::RouteDocFor(t, "List", "", 200, "ListDocument", "", detail::ListKeys(e.list)));
    }
    if (guarded) following(group, Standard::List);
    if (rs.datatable) {
      group.Get("/get-all/dt", steps(read, standard(Standard::Datatable, &F::HandleDatatable)),
                detail::RouteDocFor(t, "Datatable", "", 200, "DatatableDocument", "", detail::DatatableKeys(e.list)));
    }
    if (guarded) following(group, Standard::Datatable);
  };
  std::vector<Handler> group_steps;
  if (guards.auth) group_steps.push_back(guards.auth);

  if (!rs.open.empty()) {
    Router open = v1.Group(e.route);
    extras(open, rs.open);
  }
  Router group = v1.Group(e.route, group_steps);
  extras(group, rs.before);
  const std::string& p = rs.param;
  const std::string one = "/:" + p;
  if (rs.create) {
    group.Post("/create", steps(e.permission + ".create", standard(Standard::Create, &F::HandleCreate)),
               detail::RouteDocFor(t, "Create", "CreateRequest", 201, "Resource", ""));
  }
  following(group, Standard::Create);
  auto get = [&] {
    if (rs.get) {
      group.Get(rs.bare ? one : "/get" + one, steps(read, standard(Standard::Get, &F::HandleGet)),
                detail::RouteDocFor(t, "Get", "", 200, "Resource", p));
    }
    following(group, Standard::Get);
  };
  if (rs.get_first) get();
  lists(group, true);
  if (!rs.get_first) get();
  if (rs.update) {
    group.Patch(rs.bare ? one : "/update" + one,
                steps(e.permission + ".update", standard(Standard::Update, &F::HandleUpdate)),
                detail::RouteDocFor(t, "Update", "UpdateRequest", 200, "Resource", p));
  }
  following(group, Standard::Update);
  if (rs.remove) {
    group.Delete(rs.bare ? one : "/delete" + one,
                 steps(e.permission + ".delete", standard(Standard::Delete, &F::HandleDelete)),
                 detail::RouteDocFor(t, "Delete", "", 200, "DeleteResource", p));
  }
  following(group, Standard::Delete);
  extras(group, rs.after);
  if (e.hooks.routes) e.hooks.routes(group, guards);
  if (!rs.alias.empty()) {
    Router second = v1.Group(rs.alias, group_steps);
    lists(second, false);
  }
  return frame;
}

}  // namespace core::entity
