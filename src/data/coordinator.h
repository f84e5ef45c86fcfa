// Records of the coordination schema that other packages hold references to.
// The types generated from the schema take the place of these stand-ins
// under the same names; until then they carry nothing.
#pragma once

#include "json/json.h"

namespace velkor::data {

struct Title {};
struct Profile {};
struct TitleState {};
struct ProfileState {};

inline void JSONDescribe(json::Record<Title>& r) { r.Name("data.Title"); }
inline void JSONDescribe(json::Record<Profile>& r) { r.Name("data.Profile"); }
inline void JSONDescribe(json::Record<TitleState>& r) { r.Name("data.TitleState"); }
inline void JSONDescribe(json::Record<ProfileState>& r) { r.Name("data.ProfileState"); }

}  // namespace velkor::data
