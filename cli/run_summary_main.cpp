// trv_run_summary: the summary lines of a results document (bets, hits,
// recovery rate and its interval), for the run script.
//
//   trv_run_summary RESULTS.json

#include <cstdio>
#include <iostream>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace {

using trv::common::json;

// Basis points as a percentage with two decimals ("91.30%"); "—" for none.
std::string percent(const json& bp) {
  if (!bp.is_number_integer()) return "—";
  const long long v = bp.get<long long>();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld%%", v < 0 ? "-" : "", (v < 0 ? -v : v) / 100, (v < 0 ? -v : v) % 100);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trv_run_summary RESULTS.json\n";
    return 2;
  }
  try {
    const json doc = trv::common::parse_json(trv::common::read_file(argv[1]));
    long long bets = 0, hits = 0, refunded = 0, stake = 0, ret = 0;
    for (const json& race : doc.at("races")) {
      bets += static_cast<long long>(race.at("bets").size());
      for (const json& s : race.at("settlements")) {
        const std::string status = s.at("settle_status").get<std::string>();
        if (status == "refunded") {
          ++refunded;
          continue;
        }
        hits += status == "hit";
        stake += s.at("stake_yen").get<long long>();
        ret += s.at("return_yen").get<long long>();
      }
    }
    const json& h = doc.at("header");
    std::cout << "[SUMMARY] rule_hash=" << h.at("rule_hash").get<std::string>().substr(0, 16)
              << " mode=" << h.at("mode").get<std::string>() << " period=" << h.at("period")[0].get<std::string>()
              << ":" << h.at("period")[1].get<std::string>() << " races=" << h.at("n_races") << "\n";
    std::cout << "[SUMMARY] bets=" << bets << " hits=" << hits << " refunded=" << refunded << " stake=" << stake
              << " return=" << ret << "\n";
    if (doc.contains("confidence")) {
      const json& c = doc["confidence"];
      std::cout << "[SUMMARY] recovery=" << percent(c.at("point_bp")) << " interval(95%)=[" << percent(c.at("low_bp"))
                << ", " << percent(c.at("high_bp")) << "] units=" << c.at("n_units")
                << " significant=" << trv::common::canonical_json(c.at("significant"))
                << (c.at("available").get<bool>() ? "" : " reason=" + c.at("reason").get<std::string>()) << "\n";
    } else {
      const json rate = stake > 0 ? json(ret * 10000 / stake) : json(nullptr);
      std::cout << "[SUMMARY] recovery=" << percent(rate) << " interval=— (no bootstrap)\n";
    }
    std::cout << "[SUMMARY] run_digest=" << doc.at("run_digest").get<std::string>() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "[SUMMARY-FAIL] " << e.what() << "\n";
    return 1;
  }
}
