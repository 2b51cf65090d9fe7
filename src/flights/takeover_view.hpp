#pragma once
// The reads of the takeover side of a flight: the takeover headers of
// flights, and the relations of takeover headers (their base, their reserve
// aircraft with the helicopter and the flight inspection, their crew rows and
// other people), with bases and helicopters through their own modules'
// column tables. Nothing here writes.
//
//   auto done = flights::PreloadTakeovers(ctx, db, page, flights::PreloadSet::Full);
//   auto loaded = flights::LoadTakeoverRelations(ctx, db, headers, flights::PreloadSet::Full);
#include <vector>

#include "core/db/db.hpp"
#include "flights/flight.hpp"
#include "flights/takeover_records.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace flights {

// Full: the takeover, its base, its reserve aircraft with the helicopter and
// the flight inspection, its crew rows and its other people. Short: the
// takeover and its reserve aircraft with the helicopter and the flight
// inspection. Header: the takeover alone, nothing below it.
enum class PreloadSet { Full, Short, Header };

// Fills the relations of set of every header: the reserve aircraft with
// their helicopters and flight inspections in one statement, then for the
// full set the bases, the crew rows and the other people in one statement
// each, for all headers together; rows are read by key with no deleted_at
// filter, and there is no statement for a relation whose key is empty on
// every row. The crew rows and other people come oldest first (created_at,
// then id); has_people follows them.
kernel::Result<void> LoadTakeoverRelations(const kernel::Context& ctx, core::db::Executor& db,
                                           std::vector<TakeoverAc>& headers, PreloadSet set);

// Fills the takeover of every flight, marked loaded, with the relations of
// set, read by key with no deleted_at filter: the headers with their
// reserve aircraft, helicopters, flight inspections and (full set) bases
// in one statement, then for the full set the crew rows and other people
// in one statement each; the short set tells has_people in the first.
kernel::Result<void> PreloadTakeovers(const kernel::Context& ctx, core::db::Executor& db, std::vector<Flight>& flights,
                                      PreloadSet set);

}  // namespace flights
