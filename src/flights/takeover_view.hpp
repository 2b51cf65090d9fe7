#pragma once
// The flights module's read view of the takeover side of a flight: the rows
// of takeover_acs, reserve_acs, flight_inspections, takeover_roster_crews and
// takeover_other_people (declared and created by the roster and inspections
// modules), with bases and helicopters through their own modules' column
// tables. Only the columns below are read; nothing here writes.
//
//   auto done = flights::PreloadTakeovers(ctx, db, page, flights::PreloadSet::Full);
#include <vector>

#include "core/db/columns.hpp"
#include "core/db/db.hpp"
#include "flights/flight.hpp"
#include "kernel/context.hpp"
#include "kernel/error.hpp"

namespace flights {

const core::db::ColumnTable<Takeover>& TakeoverViewColumns();                      // takeover_acs
const core::db::ColumnTable<TakeoverReserveAc>& TakeoverReserveAcViewColumns();    // reserve_acs
const core::db::ColumnTable<TakeoverInspection>& TakeoverInspectionViewColumns();  // flight_inspections
const core::db::ColumnTable<TakeoverCrew>& TakeoverCrewViewColumns();              // takeover_roster_crews
const core::db::ColumnTable<TakeoverPerson>& TakeoverPersonViewColumns();          // takeover_other_people

// Full: the takeover, its base, its reserve aircraft with the helicopter and
// the flight inspection, its crew rows and its other people. Short: the
// takeover and its reserve aircraft with the helicopter and the flight
// inspection.
enum class PreloadSet { Full, Short };

// Fills the takeover of every flight with the relations of set: one
// statement per relation for all flights together, rows read by key with no
// deleted_at filter, and no statement for a relation whose key is empty on
// every row. Each relation of the set is marked loaded.
kernel::Result<void> PreloadTakeovers(const kernel::Context& ctx, core::db::Executor& db, std::vector<Flight>& flights,
                                      PreloadSet set);

}  // namespace flights
