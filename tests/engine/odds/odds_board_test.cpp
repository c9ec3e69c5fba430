/*
 * Checks that a board finds cells by exact combination text, answers absent ones with a default,
 * and refuses an "ok" cell without positive odds on construction.
 */
#include "engine/odds/odds_board.hpp"

#include <gtest/gtest.h>

namespace trv::engine {
namespace {

TEST(OddsBoard, GetAndDefaults) {
  OddsBoard b("2024010106010101", 1, {{"07", {35, "ok"}}, {"03", {std::nullopt, "cancel_pre"}}},
              std::string(PROVENANCE_FINAL_REF));
  EXPECT_EQ(b.get("07"), (OddsCell{35, "ok"}));
  EXPECT_EQ(b.get("03"), (OddsCell{std::nullopt, "cancel_pre"}));
  // "7" is not padded to "07"; an absent combination gives null odds and status "none", not an
  // error.
  EXPECT_EQ(b.get("7"), (OddsCell{std::nullopt, "none"}));
  EXPECT_EQ(b.value_kind(), "point");
  EXPECT_FALSE(b.asof_time());
  EXPECT_TRUE(b.degrade_flags().empty());
  EXPECT_TRUE(b.ninki().empty());
}

TEST(OddsBoard, OkCellMustBePositive) {
  struct Case {
    std::optional<std::int64_t> v;
    const char* message;
  };
  for (const Case& c : {Case{0, "SUPPLY_OK_NONPOS: R bt=2 0102 ok値=0"},
                        Case{-5, "SUPPLY_OK_NONPOS: R bt=2 0102 ok値=-5"},
                        Case{std::nullopt, "SUPPLY_OK_NONPOS: R bt=2 0102 ok値=None"}}) {
    try {
      // The first cell is valid, so the message must name the second, 0102. Null is refused like 0
      // and -5.
      OddsBoard("R", 2, {{"01", {12, "ok"}}, {"0102", {c.v, "ok"}}}, "ts");
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const SupplyContractError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_STREQ(e.kind(), "SupplyContractError");
    }
  }
  // Only "ok" cells carry values; others may be null.
  EXPECT_NO_THROW(OddsBoard("R", 1, {{"01", {std::nullopt, "no_vote"}}}, "ts"));
}

}  // namespace
}  // namespace trv::engine
