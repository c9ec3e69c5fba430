// trv_jv_simgen: the simulated JV-Link source.
//
//   trv_jv_simgen --out DIR [--seed N] [--from YYYY-MM-DD] [--to YYYY-MM-DD]
//                 [--realtime-days N|all] [--ts-archive FILE]
//
// Writes the JV-Data records of a simulated JRA world over the race days of
// [from, to] into DIR (which must not exist or be empty), in the folder
// layout of tools/jvsim/README.md. The same options give the same bytes.
// With --ts-archive, the odds series of every race also go into the
// time-series odds archive FILE (created, or appended to).
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "jvlink/offsets.hpp"
#include "tools/jvsim/simgen_args.hpp"
#include "tools/jvsim/ts_archive.hpp"
#include "tools/jvsim/writer.hpp"

namespace {

using namespace trv;

int usage() {
  std::cerr << "usage: trv_jv_simgen --out DIR [--seed N] [--from YYYY-MM-DD] [--to YYYY-MM-DD]"
               " [--realtime-days N|all] [--ts-archive FILE]\n";
  return 2;
}

// The last Sunday before today.
common::CivilDate last_weekend() {
  const common::CivilDate today = common::local_now().date;
  std::int64_t d = common::days_from_civil(today) - 1;
  while (common::weekday(common::civil_from_days(d)) != 6) --d;
  return common::civil_from_days(d);
}

int run(const std::vector<std::string>& args) {
  jvsim::SimgenArgs parsed;
  try {
    parsed = jvsim::parse_simgen_args(args, last_weekend());
  } catch (const jvsim::UsageError& e) {
    std::cerr << "trv_jv_simgen: " << e.what() << '\n';
    return usage();
  }
  const jvsim::Options& opt = parsed.options;
  const std::string& out = parsed.out;
  const std::string& archive = parsed.archive;

  const auto t0 = std::chrono::steady_clock::now();
  const jvlink::Layout layout = jvlink::parse_layout(jvlink::load_offsets());
  jvsim::Writer writer(out, layout);
  jvsim::World world(opt);
  std::optional<jvsim::ArchiveSink> ts;
  if (!archive.empty()) ts.emplace(archive, layout, writer);
  world.run(ts ? static_cast<jvsim::Sink&>(*ts) : writer);
  if (ts) ts->finish();
  const jvsim::WriteSummary& sum = writer.summary();

  common::ordered_json meta = common::ordered_json::object();
  meta["seed"] = opt.seed;
  meta["from"] = common::format_iso_date(opt.from);
  meta["to"] = common::format_iso_date(opt.to);
  meta["realtime_days"] = opt.realtime_days;
  common::ordered_json records = common::ordered_json::object();
  for (const auto& [type, n] : sum.records) records[type] = n;
  meta["records"] = records;
  common::write_new_file(std::filesystem::path(out) / "simgen.json", common::indented_json(meta, 2, true) + "\n");

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::int64_t n_records = 0;
  for (const auto& [type, n] : sum.records) n_records += n;
  std::printf("[SIMGEN] seed=%llu from=%s to=%s files=%lld records=%lld bytes=%lld seconds=%.1f\n",
              static_cast<unsigned long long>(opt.seed), common::format_iso_date(opt.from).c_str(),
              common::format_iso_date(opt.to).c_str(), static_cast<long long>(sum.files),
              static_cast<long long>(n_records), static_cast<long long>(sum.bytes), secs);
  if (ts)
    std::printf("[TSARCH] %s races=%lld fetches=%lld records=%lld\n", archive.c_str(),
                static_cast<long long>(ts->summary().races), static_cast<long long>(ts->summary().fetches),
                static_cast<long long>(ts->summary().records));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "trv_jv_simgen: " << e.what() << '\n';
    return 1;
  }
}
