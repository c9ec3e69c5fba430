// trv_run_summary: the summary lines of a results document (bets, hits,
// recovery rate and its interval), for the run script.
//
//   trv_run_summary RESULTS.json
//
// RESULTS.json must be a regular file holding a results document; a part
// that is missing or of the wrong kind is named by its place in the document
// ("races[3].settlements[0].stake_yen").

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace {

using trv::common::json;

// A part of the document that is missing or of the wrong kind.
struct Missing {
  std::string what;
};

enum class Kind { Object, Array, String, Integer, Boolean, Any };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Object: return "an object";
    case Kind::Array: return "a list";
    case Kind::String: return "a text";
    case Kind::Integer: return "an integer";
    case Kind::Boolean: return "true or false";
    case Kind::Any: break;
  }
  return "a value";
}

bool is(const json& v, Kind k) {
  switch (k) {
    case Kind::Object: return v.is_object();
    case Kind::Array: return v.is_array();
    case Kind::String: return v.is_string();
    case Kind::Integer: return v.is_number_integer();
    case Kind::Boolean: return v.is_boolean();
    case Kind::Any: break;
  }
  return true;
}

// The member `key` of the object `parent` (at `place`, empty for the
// document), which must be of kind `k`.
const json& need(const json& parent, const std::string& place, const char* key, Kind k) {
  const std::string at = place.empty() ? std::string(key) : place + "." + key;
  if (!parent.is_object()) throw Missing{(place.empty() ? std::string("the document") : place) + " is not an object"};
  const auto it = parent.find(key);
  if (it == parent.end()) throw Missing{"no \"" + at + "\" in the document"};
  if (!is(*it, k)) throw Missing{"\"" + at + "\" is not " + std::string(kind_name(k))};
  return *it;
}

// A JSON integer exactly, whichever of the reader's two integer kinds holds it.
mpz_class exact(const json& v) {
  if (v.is_number_unsigned()) return mpz_class(std::to_string(v.get<std::uint64_t>()));
  return mpz_class(std::to_string(v.get<std::int64_t>()));
}

// Basis points as a percentage with two decimals ("91.30%").
std::string percent_of(const mpz_class& bp) {
  const mpq_class rate = trv::common::rational(bp, 100);
  return trv::common::format_decimal(rate, 2) + "%";
}

// The same for a document's value; "—" for none.
std::string percent(const json& bp) { return bp.is_number_integer() ? percent_of(exact(bp)) : "—"; }

// Outside text as the terminal may show it.
std::string shown(const json& text) { return trv::common::escape_text(text.get_ref<const std::string&>()); }

int summarise(const json& doc) {
  if (!doc.is_object()) throw Missing{"the document is not an object"};
  const json& h = need(doc, "", "header", Kind::Object);
  const json& races = need(doc, "", "races", Kind::Array);
  // Sums taken exactly: a document may hold amounts whose total leaves 64 bits.
  mpz_class bets = 0, hits = 0, refunded = 0, stake = 0, ret = 0;
  for (std::size_t i = 0; i < races.size(); ++i) {
    const std::string race = "races[" + std::to_string(i) + "]";
    bets += static_cast<unsigned long>(need(races[i], race, "bets", Kind::Array).size());
    const json& settlements = need(races[i], race, "settlements", Kind::Array);
    for (std::size_t j = 0; j < settlements.size(); ++j) {
      const std::string place = race + ".settlements[" + std::to_string(j) + "]";
      const std::string status = need(settlements[j], place, "settle_status", Kind::String).get<std::string>();
      if (status == "refunded") {
        ++refunded;
        continue;
      }
      if (status == "hit") ++hits;
      stake += exact(need(settlements[j], place, "stake_yen", Kind::Integer));
      ret += exact(need(settlements[j], place, "return_yen", Kind::Integer));
    }
  }
  const json& period = need(h, "header", "period", Kind::Array);
  if (period.size() != 2 || !period[0].is_string() || !period[1].is_string())
    throw Missing{"\"header.period\" is not a pair of dates"};
  const std::string& rule_hash = need(h, "header", "rule_hash", Kind::String).get_ref<const std::string&>();
  const json& mode = need(h, "header", "mode", Kind::String);
  const json& n_races = need(h, "header", "n_races", Kind::Integer);
  const json& digest = need(doc, "", "run_digest", Kind::String);
  std::string confidence;
  if (doc.contains("confidence")) {
    const json& c = need(doc, "", "confidence", Kind::Object);
    const bool available = need(c, "confidence", "available", Kind::Boolean).get<bool>();
    confidence = "[SUMMARY] recovery=" + percent(need(c, "confidence", "point_bp", Kind::Any)) + " interval(95%)=[" +
                 percent(need(c, "confidence", "low_bp", Kind::Any)) + ", " +
                 percent(need(c, "confidence", "high_bp", Kind::Any)) + "] units=" +
                 trv::common::escape_text(trv::common::canonical_json(need(c, "confidence", "n_units", Kind::Any))) +
                 " significant=" +
                 trv::common::escape_text(trv::common::canonical_json(need(c, "confidence", "significant", Kind::Any))) +
                 (available ? "" : " reason=" + shown(need(c, "confidence", "reason", Kind::String)));
  } else {
    const std::string rate =
        stake > 0 ? percent_of(trv::common::floor_div(mpz_class(ret * 10000), stake)) : std::string("—");
    confidence = "[SUMMARY] recovery=" + rate + " interval=— (no bootstrap)";
  }
  std::cout << "[SUMMARY] rule_hash=" << trv::common::escape_text(rule_hash.substr(0, 16))
            << " mode=" << shown(mode) << " period=" << shown(period[0]) << ":" << shown(period[1])
            << " races=" << exact(n_races).get_str() << "\n";
  std::cout << "[SUMMARY] bets=" << bets.get_str() << " hits=" << hits.get_str() << " refunded=" << refunded.get_str()
            << " stake=" << stake.get_str() << " return=" << ret.get_str() << "\n";
  std::cout << confidence << "\n";
  std::cout << "[SUMMARY] run_digest=" << shown(digest) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trv_run_summary RESULTS.json\n";
    return 2;
  }
  try {
    return summarise(trv::common::parse_json(trv::common::read_file(argv[1], trv::common::read_cap::results_document)));
  } catch (const Missing& m) {
    std::cerr << "[SUMMARY-FAIL] " << trv::common::escape_text(argv[1]) << ": not a results document: "
              << trv::common::escape_text(m.what) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "[SUMMARY-FAIL] " << trv::common::escape_text(e.what()) << "\n";
  }
  return 1;
}
