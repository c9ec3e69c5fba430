// trv_operatectl [--record] DATA_FOLDER RULE_FILE YYYY-MM-DD: applies a saved
// rule to one race day of a data folder as the operate screen applies it
// (the folder's master/trv_master.db, its race-day snapshots under raceday/,
// the indexes and workout parameters of its settings) and prints the
// application's answer as one JSON object: the bet rows with their raw
// race_id, bet_type, combo_disp and stake_yen, the skipped races, the counts
// and the odds basis. A development tool: tests and anyone checking a day by
// hand use it.
//
// The rule file may lie anywhere, and nothing is written: with --record the
// operate record is appended to the rule file's trial ledger as the window
// does, and the file must then be one of the folder's rules/.
//
// Exit 0 for an application, 1 for a refusal (its identifier on standard
// error) or a failure, 2 for a wrong command line.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/operate/operate_day.hpp"
#include "screens/shared/app_settings.hpp"
#include "screens/shared/db_facts.hpp"
#include "screens/shared/refusal.hpp"
#include "screens/shared/rules_store.hpp"
#include "screens/shared/wording.hpp"
#include "screens/shared/workdir.hpp"

namespace {

using trv::common::ordered_json;
namespace fs = std::filesystem;
namespace op = trv::screens::operate;
namespace w = trv::screens::wording;

constexpr const char* USAGE = "usage: trv_operatectl [--record] DATA_FOLDER RULE_FILE YYYY-MM-DD\n";

struct Command {
  fs::path folder, rule;
  std::string date;
  bool record = false;
};

std::optional<Command> read_command(int argc, char** argv) {
  Command c;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record") c.record = true;
    else if (a.rfind("--", 0) == 0) return std::nullopt;
    else words.push_back(a);
  }
  if (words.size() != 3 || words[0].empty() || words[1].empty()) return std::nullopt;
  if (!trv::common::parse_iso_date(words[2])) return std::nullopt;
  c.folder = fs::absolute(words[0]).lexically_normal();
  c.rule = fs::absolute(words[1]).lexically_normal();
  c.date = words[2];
  return c;
}

std::string today_iso() { return trv::common::format_datetime(trv::common::local_now()).substr(0, 10); }

ordered_json apply(const Command& c) {
  // Every folder lookup of the screens (rules, settings, crash log) follows
  // the data folder, as in a window started over it.
  ::setenv("TRV_GUI_WORKDIR", c.folder.c_str(), 1);
  const fs::path master = trv::screens::db_facts::customer_master_db();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) {
    return trv::screens::Refusal(op::UI_OPERATE_MASTER_MISSING, std::string(w::OPERATE_MASTER_MISSING_TEXT));
  }
  const std::vector<ordered_json> registry = trv::screens::edit_session::EditSession().index_registry();
  const std::unique_ptr<op::OperateDay> day =
      op::build_day(master, c.date, today_iso(), trv::screens::app_settings::load_training_params(), registry);
  std::optional<ordered_json> snapshot;
  const std::optional<op::RacedayMaterial> material =
      day->source ? op::raceday_material(*day, op::snapshot_path(c.folder, c.date),
                                         [&master] { return op::open_final_connection(master); }, snapshot)
                  : std::nullopt;
  op::DayApplyInputs in;
  in.path = c.rule.string();
  in.rules_dir = trv::screens::rules_store::rules_dir();
  in.registry = registry;
  in.raceday = material ? &*material : nullptr;
  in.rules_folder_only = c.record;
  in.record = c.record;
  ordered_json out = op::apply_to_day(*day, in).result;
  day->close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Command> command = read_command(argc, argv);
  if (!command) {
    std::cerr << USAGE;
    return 2;
  }
  ordered_json out;
  try {
    out = apply(*command);
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const trv::common::Error*>(&e);
    std::cerr << "trv_operatectl: " << (error != nullptr ? error->kind() : "exception") << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  if (out.value("ok", false)) return 0;
  std::cerr << "trv_operatectl: " << out.value("identifier", std::string("?")) << ": " << out.value("message", std::string())
            << "\n";
  return 1;
}
