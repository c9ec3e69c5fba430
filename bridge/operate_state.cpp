#include "bridge/operate_state.hpp"

#include "screens/shared/wording.hpp"

namespace trv::bridge {

using common::json;
using common::ordered_json;
namespace fs = std::filesystem;

OperateState::OperateState(OperateContext context) : context_(std::move(context)) {}

OperateState::~OperateState() { reset(false); }

std::vector<ordered_json> OperateState::registry() const {
  return context_.index_registry ? context_.index_registry() : std::vector<ordered_json>{};
}

OperateDay& OperateState::day(const std::optional<std::string>& target_date) {
  if (context_.import_running) {
    if (const auto reason = context_.import_running()) {
      transient_ = OperateDay{};
      transient_.error = std::pair(std::string(UI_OPERATE_MASTER_BUSY), *reason);
      return transient_;
    }
  }
  if (cached_) {
    if (!target_date || cached_->target_date == target_date) return *cached_;
    reset(false);
  }
  const fs::path master = context_.master_db();
  std::error_code ec;
  if (!fs::is_regular_file(master, ec)) {
    transient_ = OperateDay{};
    transient_.error = std::pair(std::string(UI_OPERATE_MASTER_MISSING), std::string(screens::wording::OPERATE_MASTER_MISSING_TEXT));
    return transient_;
  }
  cached_ = screens::operate::build_day(master, target_date, context_.today(),
                                       context_.training_params ? context_.training_params() : engine::TrainingParams{}, registry());
  return *cached_;
}

OperateDay& OperateState::index_current(OperateDay& day) {
  const std::vector<ordered_json> rows = registry();
  if (!day.index_fingerprint || *day.index_fingerprint != screens::operate::index_fingerprint(rows)) {
    screens::operate::attach_indexes(day, rows);
  }
  return day;
}

void OperateState::reset(bool keep_source) {
  kept_.reset();
  if (keep_source || !cached_) return;
  const std::unique_ptr<OperateDay> day = std::move(cached_);
  day->close();
}

}  // namespace trv::bridge
