#pragma once
// What ICAO locations and hospitals both hold about how a place is reached:
// the postal address, the landline and mobile numbers, the e-mail address and
// a free note, and their fields on the entity frame.
#include <string>
#include <utility>
#include <vector>

#include "core/entity/entity.hpp"

namespace org {

struct PlaceContact {
  std::string address;
  std::string landline_number;
  std::string mobile_number;
  std::string email;
  std::string note;  // text
};

// The place's own fields, then the contact fields (trimmed, left out when
// empty, searched and sortable), then active.
template <class R>
std::vector<core::entity::Field<R>> WithContactFields(std::vector<core::entity::Field<R>> own,
                                                      core::entity::Field<R> active) {
  namespace e = core::entity;
  own.push_back(e::Attr<R>("address", &R::address).Size(256).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr<R>("landline_number", &R::landline_number).Size(20).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr<R>("mobile_number", &R::mobile_number).Size(20).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr<R>("email", &R::email).Size(128).OmitEmpty().Searchable().Sortable());
  own.push_back(e::Attr<R>("note", &R::note).Type("text").OmitEmpty().Searchable().Sortable());
  own.push_back(std::move(active));
  return own;
}

}  // namespace org
