/*
 * Turns the argument list into a SimgenArgs in one pass of option and value pairs, starting from
 * defaults that the options then overwrite. Syntax and number ranges are checked as each pair is
 * read. Whatever depends on the whole line, such as the required folder and the order of the
 * dates, is checked after the loop. Every rejection is thrown as a UsageError.
 */
#include "tools/jvsim/simgen_args.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace trv::jvsim {
namespace {

// The value as the message shows it: quoted, with anything unprintable escaped.
std::string quoted(const std::string& v) { return "'" + common::escape_text(v, '\'') + "'"; }

// Accepts digits only, so signs, blanks and an empty string fail. The 19-digit cap makes overflow
// impossible, since 9999999999999999999 still fits in 64 bits. After a bad character `out` keeps
// the digits read so far, so use it only on true.
bool parse_uint(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// A repeated option overwrites the earlier value.
SimgenArgs parse_simgen_args(const std::vector<std::string>& args, common::CivilDate default_to) {
  SimgenArgs out;
  out.options.from = {2015, 1, 1};
  out.options.to = default_to;
  bool archive_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--out" && a != "--ts-archive" && a != "--seed" && a != "--from" && a != "--to" &&
        a != "--realtime-days") {
      throw UsageError("unknown argument " + quoted(a));
    }
    if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
    // The next argument is taken as the value whatever it looks like, so "--out --seed" names a
    // folder "--seed".
    const std::string& v = args[++i];
    if (a == "--out") {
      out.out = v;
    } else if (a == "--ts-archive") {
      out.archive = v;
      archive_given = true;
    } else if (a == "--seed") {
      if (!parse_uint(v, out.options.seed)) {
        throw UsageError("--seed must be a whole number of at most 19 digits, not " + quoted(v));
      }
    } else if (a == "--from" || a == "--to") {
      const auto d = common::parse_iso_date(v);
      if (!d) throw UsageError(a + " must be a date YYYY-MM-DD, not " + quoted(v));
      (a == "--from" ? out.options.from : out.options.to) = *d;
    } else {
      // -1 stands for all race days and can only come from the word, as parse_uint refuses a minus
      // sign. The upper bound keeps the cast to int exact.
      std::uint64_t n = 0;
      if (v == "all") {
        out.options.realtime_days = -1;
      } else if (parse_uint(v, n) && n < 100000) {
        out.options.realtime_days = static_cast<int>(n);
      } else {
        throw UsageError("--realtime-days must be 'all' or a whole number below 100000, not " + quoted(v));
      }
    }
  }
  if (out.out.empty()) throw UsageError("--out DIR is required");
  // The flag tells an explicit empty name from an option that was not given, which is allowed.
  if (archive_given && out.archive.empty()) throw UsageError("--ts-archive needs a file name");
  // Equal dates pass and give a one-day span. Without --to this also catches a --from later than
  // `default_to`.
  if (out.options.to < out.options.from) {
    throw UsageError("the span is reversed: --from " + common::format_iso_date(out.options.from) + " is after --to " +
                     common::format_iso_date(out.options.to));
  }
  return out;
}

}  // namespace trv::jvsim
