#pragma once
// Which routes an entity has and how they are named: the standard ones, the
// path parameter, extra routes before or after them, a public group, a
// second group with the lists, own handlers for standard routes and nested
// answers. core::entity::Mount reads it.
//
//   .routes = {.get = true, .param = "id", .nested = true},
//
// The standard routes, in this order, each behind the group's sign-in guard
// and the permission guard "<permission>.<action>":
//   POST   /create           create   (Routes::create)
//   GET    /get-all          read     (Routes::list)
//   GET    /get-all/dt       read     (Routes::datatable)
//   GET    /get/:<param>     read     (Routes::get, off by default)
//   PATCH  /update/:<param>  update   (Routes::update)
//   DELETE /delete/:<param>  delete   (Routes::remove)
// With bare, the last three are GET, PATCH and DELETE "/:<param>". A path
// parameter that is no UUID answers 422 "<param> is invalid UUID" at
// "/path/<param>"; an update whose data.id differs from it answers 422 "id
// does not match path <param>". Every GET route also answers HEAD.
//
// Extra routes are registered in declared order, `before` ahead of the
// standard ones and `after` behind them (then the routes hook); an `after`
// route that names a standard route it follows is registered right behind
// that one instead (where that route would be when it is off); where a
// literal segment and a parameter could match the same path, declare the
// literal first, since the first registered route serves. A handler that
// needs collaborators made at start-up captures them: build the Entity
// declaration when mounting and keep it alive as long as the router.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.hpp"
#include "kernel/http/exchange.hpp"
#include "kernel/http/router.hpp"

namespace core::entity {

template <class R>
class Frame;

// A route handler of the entity's own, given the entity's frame (its store,
// resources and error writer).
template <class R>
using FrameHandler = std::function<kernel::Result<void>(const Frame<R>&, kernel::http::Exchange&)>;

// The standard routes.
enum class Standard : std::uint8_t { Create, List, Datatable, Get, Update, Delete };

template <class R>
struct ExtraRoute {
  std::string method;      // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string path;        // under the group: "/permissions/get-all", "/:uuid/permissions"
  std::string permission;  // the key of its permission guard; empty: none
  FrameHandler<R> handler;
  kernel::http::RouteDoc doc = {};
  // Routes::after only: registered right behind this standard route.
  std::optional<Standard> follows = std::nullopt;
};

// A standard route answered by the entity's own handler; the path, the guards
// and the API-document entry stay the frame's.
template <class R>
struct OwnHandler {
  Standard route;
  FrameHandler<R> handler;
};

template <class R>
struct Routes {
  bool create = true;
  bool list = true;
  bool datatable = true;
  bool get = false;
  // GET /get/:<param> is registered right behind the create, ahead of the lists.
  bool get_first = false;
  bool update = true;
  bool remove = true;
  std::string param = "uuid";  // the path parameter of get, update and delete
  // The detail of a path parameter that is no UUID; empty: "<param> is invalid UUID".
  std::string param_refusal = {};
  bool bare = false;           // get, update and delete at "/:<param>"
  // Create, get and update answer {"data":{"data":<resource>}}.
  bool nested = false;
  // The delete answers {"data":{"data":{"type":"<type>_delete",...}}}.
  bool nested_delete = false;
  std::vector<ExtraRoute<R>> before = {};
  std::vector<ExtraRoute<R>> after = {};
  // Public routes: a group of the entity's path without the sign-in guard,
  // registered before the guarded group, so that its routes serve their
  // paths without it (each keeps a permission guard when it names a key).
  std::vector<ExtraRoute<R>> open = {};
  // A second group ("/flights-data") serving the list and the datatable too.
  std::string alias = {};
  std::vector<OwnHandler<R>> own = {};
};

namespace detail {

// The API-document entry of a route of the entity of this type: summary
// "<summary> <type with blanks>", the body and answer definitions named after
// the type ("VocationCreateRequest"), the path parameter param (none when
// empty) and the query keys.
kernel::http::RouteDoc RouteDocFor(std::string_view type, std::string_view summary, std::string_view body, int status,
                                   std::string_view answer, std::string_view param,
                                   const std::vector<std::string>& query = {});

}  // namespace detail

namespace parts {

// {"type":"<type>_delete","attributes":{"deleted":true}}.
std::string DeletedResource(std::string_view type);

}  // namespace parts

}  // namespace core::entity
