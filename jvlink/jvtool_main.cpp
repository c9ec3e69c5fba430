// Development tool of the race data layer.
//
//   trv_jvtool create-db [--offsets FILE] PATH   create or migrate a race database
//   trv_jvtool decode [--offsets FILE] TYPE FILE decode a file of TYPE records
//   trv_jvtool load [--offsets FILE] DB DIR      load the stored delivery units of DIR into DB
//
// create-db and load print their results as JSON; decode prints one JSON line
// per table row ({"table": ..., "row": {...}}), the file holding records as a
// stored unit does (each ending in CR LF, as fetched) all of TYPE.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "jvlink/decoder.hpp"
#include "jvlink/loader.hpp"
#include "jvlink/offsets.hpp"
#include "jvlink/schema.hpp"

namespace {

using trv::common::ordered_json;

// The text goes to stderr, so stdout carries nothing but JSON. The status 2 sets a wrong command
// line apart from the 1 that `main` and a type mismatch in `decode` give.
int usage() {
  std::cerr << "usage: trv_jvtool create-db [--offsets FILE] PATH\n"
               "       trv_jvtool decode [--offsets FILE] TYPE FILE   (TYPE: RA SE HC WC HR H1 O1 O2 O3 WH)\n"
               "       trv_jvtool load [--offsets FILE] DB DIR\n";
  return 2;
}

// Keys stay in insertion order: sorting them would lose the column order that `row_json` gives
// each row.
std::string line_of(const ordered_json& value) {
  trv::common::WriteOptions options;
  options.sort_keys = false;
  return trv::common::write_json(value, options);
}

void print_row(std::string_view table, const trv::jvlink::Row& row) {
  ordered_json line = ordered_json::object();
  line["table"] = std::string(table);
  line["row"] = trv::jvlink::row_json(row);
  std::cout << line_of(line) << '\n';
}

// Rows printed for one record; 0 when it gave nothing.
std::size_t decode_one(const trv::jvlink::Decoder& d, std::string_view type, std::string_view rb) {
  // A null result and a result whose tables hold no rows both count as 0, so the caller need not
  // tell them apart.
  auto print_tables = [](const std::optional<trv::jvlink::TableRows>& rows) -> std::size_t {
    if (!rows) return 0;
    std::size_t n = 0;
    for (const auto& t : rows->tables()) {
      for (const auto& r : t.rows) print_row(t.name, r), ++n;
    }
    return n;
  };
  // A lone `Row` carries no table name, so the RA, SE, HC and WC branches name their tables here;
  // for the other types the name comes with each table of `TableRows`.
  if (type == "RA") {
    const auto r = d.decode_ra(rb);
    if (r) print_row("races", *r);
    return r ? 1 : 0;
  }
  // One SE record feeds two tables, hence the count of 2.
  if (type == "SE") {
    const auto r = d.decode_se(rb);
    if (!r) return 0;
    print_row("entries", r->entry);
    print_row("horses", r->horse);
    return 2;
  }
  if (type == "HC" || type == "WC") {
    const auto r = type == "HC" ? d.decode_hc(rb) : d.decode_wc(rb);
    if (r) print_row(type == "HC" ? "training_hanro" : "training_wood", *r);
    return r ? 1 : 0;
  }
  if (type == "HR") return print_tables(d.decode_hr(rb));
  if (type == "H1") return print_tables(d.decode_h1(rb));
  if (type == "O1") return print_tables(d.decode_o1(rb));
  if (type == "O2") return print_tables(d.decode_o2(rb));
  if (type == "O3") return print_tables(d.decode_o3(rb));
  // Whatever matched no branch above is decoded as WH. This relies on `run` admitting only listed
  // types, so a type added to that list needs its own branch here.
  return print_tables(d.decode_wh(rb));
}

int run(std::vector<std::string> args) {
  if (args.empty()) return usage();
  const std::string command = args.front();
  args.erase(args.begin());
  ordered_json offsets;
  // The option is recognised only directly after the command. `decode --offsets f.json RA x.dat`
  // leaves `RA x.dat`, so the operand counts below hold with or without it. The layout is loaded
  // before the command is looked at, so an error in loading it comes ahead of a usage error.
  if (args.size() >= 2 && args[0] == "--offsets") {
    offsets = trv::jvlink::load_offsets(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  } else {
    offsets = trv::jvlink::load_offsets();
  }
  if (command == "create-db") {
    if (args.size() != 1) return usage();
    const auto result = trv::jvlink::create_new_db(args[0], offsets);
    std::cout << trv::common::indented_json(result.to_json(), 2, false) << '\n';
    return 0;
  }
  if (command == "load") {
    if (args.size() != 2) return usage();
    const auto result = trv::jvlink::load_source(args[0], args[1], {}, offsets);
    // Skipped files and cut records are only warned about; the status remains 0.
    for (const auto& f : result.skipped_files)
      std::cerr << "trv_jvtool: warning: " << trv::common::escape_text(f.file) << " is skipped (" << f.reason << ")\n";
    for (const auto& c : result.cut_records)
      std::cerr << "trv_jvtool: warning: " << c.unit << ", record " << c.record << " (" << c.type << ", race "
                << (c.race_id.empty() ? "unknown" : c.race_id) << ") is cut short; decoded as it stands\n";
    std::cout << trv::common::indented_json(result.to_json(), 2, false) << '\n';
    return 0;
  }
  if (command == "decode") {
    static const std::vector<std::string> types = {"RA", "SE", "HC", "WC", "HR", "H1", "O1", "O2", "O3", "WH"};
    if (args.size() != 2 || std::find(types.begin(), types.end(), args[0]) == types.end()) return usage();
    const trv::jvlink::Decoder decoder(offsets);
    // The records are handled as string views, so the file's bytes stay in a named string for as
    // long as `split` is used.
    const std::string data = trv::common::read_file(args[1], trv::common::read_cap::delivery_unit);
    const auto split = trv::jvlink::split_records(data, args[1]);
    // Every type is checked before the first row is printed.
    for (std::size_t i = 0; i < split.records.size(); ++i) {
      // A record shorter than two bytes yields a shorter string here and so counts as a mismatch.
      const std::string_view own = split.records[i].substr(0, 2);
      if (own != args[0]) {
        std::cerr << "trv_jvtool: " << args[1] << ", record " << i + 1 << " is of type '" << own << "', not "
                  << args[0] << '\n';
        return 1;
      }
    }
    // Three SE records, one of them without a usable key, end as records=3 rows=4 without_rows=1.
    std::size_t records = 0, rows = 0, empty = 0;
    for (const std::string_view rb : split.records) {
      const std::size_t n = decode_one(decoder, args[0], rb);
      ++records;
      rows += n;
      if (n == 0) ++empty;
    }
    if (split.last_cut)
      std::cerr << "trv_jvtool: warning: " << args[1] << ", record " << split.records.size()
                << " is cut short; decoded as it stands\n";
    // The summary goes to stderr to keep stdout at one JSON object per line.
    std::cerr << "[DECODE] records=" << records << " rows=" << rows << " without_rows=" << empty << '\n';
    return 0;
  }
  return usage();
}

}  // namespace

// An exception thrown midway through `decode` ends with status 1, but rows already written to
// stdout remain, so a reader must check the status before relying on the output.
int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const trv::common::IdentifierError& e) {
    std::cerr << "[" << e.identifier() << "] " << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "trv_jvtool: " << e.what() << '\n';
  }
  return 1;
}
