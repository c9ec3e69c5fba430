#pragma once
// The entry source of one race day in operate mode: the seven questions of
// bet determination plus what the operate view lists of the day. The
// pre-day source answers them from the race database's card; the race-day
// source wraps one and overlays the day's snapshot.

#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "engine/source/entry_source.hpp"

namespace trv::engine {

class DayEntrySource : public EntrySource {
 public:
  // The race day, "YYYY-MM-DD".
  virtual const std::string& target_date() const = 0;
  // The day's race ids, ascending.
  virtual const std::vector<std::string>& race_ids() const = 0;
  // The carded dates, newest first.
  virtual const std::vector<std::string>& available_dates() const = 0;
  // Horse number to horse name for the race's numbered entries; horses
  // without a name are left out.
  virtual std::map<int, std::string> horse_names(const std::string& race_id) = 0;
  // How fresh the day's data is (a JSON object; no database access).
  virtual common::json freshness() const = 0;
};

}  // namespace trv::engine
