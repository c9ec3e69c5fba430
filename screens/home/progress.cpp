/*
 * Reads a child process's progress lines of the form "[tag] key=value ..." and turns them into
 * what the progress panel shows. A line becomes a ProgressEvent, jv_progress_merge_into folds it
 * into a running ProgressState, and progress_view derives percent, phase text, elapsed time and
 * record count from that state. Events must be merged in the order they were printed: a step's
 * "begin" clears the counters of the step before, and later lines overwrite only what they carry.
 * The percent is kept as an exact fraction until the end, so rounding cannot make an unfinished
 * run read 100.
 */
#include "screens/home/progress.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <set>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::home {

namespace {

namespace wording = screens::wording;

// The label table checked once, when the module loads.
[[maybe_unused]] const bool kPhasesMatch = [] {
  // check_phase_labels throws on a mismatch, and an exception during static initialisation ends
  // the program. A phase added without its label, or the reverse, therefore stops the start
  // instead of showing a blank text later.
  std::vector<std::string_view> keys;
  for (const auto& label : wording::HOME_PROGRESS_PHASE_LABELS) keys.push_back(label.code);
  check_phase_labels({JV_PROGRESS_PHASES.begin(), JV_PROGRESS_PHASES.end()}, keys);
  return true;
}();

// The lengths of the integer keys by their first byte (bit n: a key of n
// bytes): most keys are told apart without a comparison.
constexpr auto kIntKeyLengths = [] {
  // A listed key "rows" sets bit 4 in the slot of 'r'. Keys must be non-empty ASCII and shorter
  // than 32 bytes, or the index or the shift would leave its range.
  std::array<std::uint32_t, 128> out{};
  for (const std::string_view k : JV_PROGRESS_INT_KEYS) out[static_cast<unsigned char>(k[0])] |= 1u << k.size();
  return out;
}();

// The length limit guards the shift and the first-byte test guards the table index, so both must
// come before the lookup. A set bit only says that a key of this length and first letter exists;
// the full comparison decides.
bool is_int_key(std::string_view key) {
  if (key.empty() || key.size() >= 32) return false;
  const auto first = static_cast<unsigned char>(key[0]);
  if (first >= kIntKeyLengths.size() || ((kIntKeyLengths[first] >> key.size()) & 1u) == 0) return false;
  return std::any_of(JV_PROGRESS_INT_KEYS.begin(), JV_PROGRESS_INT_KEYS.end(),
                     [&](std::string_view k) { return k == key; });
}

// A decimal integer: an optional sign and ASCII digits, within int64.
std::optional<std::int64_t> read_integer(std::string_view text) {
  // A lone sign, an empty text, a blank inside or a number beyond int64 gives none, not a partial
  // value: "-42" gives -42, "-" and "4x" give none.
  std::size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at >= text.size()) return std::nullopt;
  // Up to 18 digits cannot leave 64 bits: the common case needs no wider sum.
  if (text.size() - at <= 18) {
    std::int64_t small = 0;
    for (; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      small = small * 10 + (text[at] - '0');
    }
    return negative ? -small : small;
  }
  // The limit is tested after each digit, so the 128-bit sum itself cannot overflow, even with a
  // long row of digits. One more than INT64_MAX is let through here because it is valid with a
  // minus sign.
  unsigned __int128 value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // The negation is done in 128 bits because 9223372036854775808 does not fit int64 before it:
  // with a minus it gives INT64_MIN, without one it was refused above.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

// The Unicode spaces below 0x80 (tab to carriage return, the four
// separators and the space), without a call per character.
constexpr bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// The length of the white space (any Unicode space) at `at`, 0 when none.
std::size_t space_at(std::string_view s, std::size_t at) {
  // The first byte tells the length of the UTF-8 sequence. The ideographic space U+3000 is E3 80
  // 80: E3 gives length 3, the three bytes decode to one space, and 3 is returned. A sequence cut
  // off by the end of the text counts as no space.
  const unsigned char c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (at + len > s.size()) return 0;
  const std::u32string cp = common::utf8_to_u32(s.substr(at, len));
  return cp.size() == 1 && common::is_unicode_space(cp[0]) ? len : 0;
}

// Calls `f` with each run of non-blank characters of `s` in turn, until it
// answers false; whether every call answered true.
template <class F>
bool each_word(std::string_view s, F&& f) {
  // `start` is npos between words. The words are views into `s`, so a callback that keeps one must
  // copy it or keep `s` alive.
  std::size_t at = 0, start = std::string_view::npos;
  while (at < s.size()) {
    const std::size_t blank = space_at(s, at);
    if (blank > 0) {
      if (start != std::string_view::npos && !f(s.substr(start, at - start))) return false;
      start = std::string_view::npos;
      at += blank;
    } else {
      if (start == std::string_view::npos) start = at;
      ++at;
    }
  }
  // The last word has no blank behind it and is handed over here. Text without a word answers true
  // without a call.
  return start == std::string_view::npos || f(s.substr(start));
}

// The empty alternative, which the parser stores for "-" and for unreadable integers, becomes
// null.
common::ordered_json value_json(const ProgressValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  return nullptr;
}

// A field not yet heard of is left out, so a reader can tell it from one that is 0.
template <class T>
void put(common::ordered_json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}
// Three cases: never reported leaves the key out, reported without a value writes null, and
// otherwise the value is written. A step that ended without a readable rc thus still shows an rc
// key.
template <class T>
void put_nullable(common::ordered_json& out, const char* key, const std::optional<std::optional<T>>& v) {
  if (v) out[key] = *v ? common::ordered_json(**v) : common::ordered_json(nullptr);
}

// The exact fraction of the whole run done, or none.
std::optional<mpq_class> percent_exact(const ProgressState& s) {
  // Nests three levels: files in the window, window in the step, step in the run. With 30 of 60
  // files, window "1/2" and step 2 of 4, inner is 0.5, then (1-1+0.5)/2 = 0.25, and the result is
  // (2-1+0.25)/4*100 = 31.25. There is none before a phase is known, while opening, or without a
  // positive file total.
  if (!s.phase) return std::nullopt;
  if (*s.phase == "done") return mpq_class(100);
  if (*s.phase == "open") return std::nullopt;
  const std::int64_t total = s.files.value_or(0);
  if (total <= 0) return std::nullopt;
  const std::int64_t done = s.n_files.value_or(0);
  // The counters come from separate lines and the done count may pass the total, so each level is
  // held within 0 and 1 before it enters the next.
  const auto clamp01 = [](mpq_class q) { return q < 0 ? mpq_class(0) : q > 1 ? mpq_class(1) : q; };
  mpq_class inner = clamp01(common::rational(done, total));
  if (s.window) {
    if (const auto w = jv_window_pos(*s.window)) inner = clamp01((mpq_class(mpz_class(std::to_string(w->first))) - 1 + inner) /
                                                               mpq_class(mpz_class(std::to_string(w->second))));
  }
  // Without a usable step number and count the run is taken as one step, which makes the file
  // fraction the whole percent.
  std::int64_t i = 1, n = 1;
  if (s.i && s.n && *s.n > 0) {
    i = *s.i;
    n = *s.n;
  }
  mpq_class pct = (mpq_class(mpz_class(std::to_string(i))) - 1 + inner) / mpq_class(mpz_class(std::to_string(n))) * 100;
  if (pct < 0) pct = 0;
  if (pct > 100) pct = 100;
  return pct;
}

}  // namespace

// The pointer leads into the event's own keys and ends its life when they change, for example when
// the next line is parsed into the same event. Null means the key was absent, which differs from a
// key holding the empty value.
const ProgressValue* ProgressEvent::find(std::string_view key) const {
  for (const auto& [k, v] : keys)
    if (k == key) return &v;
  return nullptr;
}

// An absent key, an empty value and a text value all give none; text is not converted here, since
// the parser has already typed the values by key.
std::optional<std::int64_t> ProgressEvent::integer(std::string_view key) const {
  const ProgressValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::nullopt;
}

// An integer is written out in decimal, so a dataspec or window value can be read as text
// whichever way it was stored.
std::optional<std::string> ProgressEvent::text(std::string_view key) const {
  const ProgressValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<std::string>(v)) return *t;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

common::ordered_json ProgressEvent::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["tag"] = tag;
  for (const auto& [k, v] : keys) out[k] = value_json(v);
  return out;
}

// Returns true only for a known tag followed by at least one key=value pair and nothing else.
// After false, `event` may already hold the tag and some pairs of the refused line, so callers
// must not use it.
bool parse_jv_progress_line(std::string_view raw, ProgressEvent& event) {
  // Most lines are no events: the bracket is looked at before any copy.
  std::size_t lead = 0;
  while (lead < raw.size() && ascii_space(static_cast<unsigned char>(raw[lead]))) ++lead;
  // A non-ASCII first byte is let through, because it may begin a Unicode space that the full
  // strip below removes.
  if (lead < raw.size() && raw[lead] != '[' && static_cast<unsigned char>(raw[lead]) < 0x80) return false;
  // The common line is ASCII with nothing to strip: read as it stands.
  const bool plain = !raw.empty() && raw[0] == '[' && static_cast<unsigned char>(raw.back()) < 0x80 &&
                     !ascii_space(static_cast<unsigned char>(raw.back()));
  // `line` may point into this string, so it has to live as long as `line` and the views cut from
  // it.
  std::string stripped;
  if (!plain) stripped = common::strip(raw);
  const std::string_view line = plain ? raw : std::string_view(stripped);
  if (line.empty() || line[0] != '[') return false;
  const std::size_t close = line.find(']');
  // A bracket at index 1 would mean an empty tag, "[]".
  if (close == std::string::npos || close < 2) return false;
  const std::string_view tag = line.substr(1, close - 1);
  if (std::none_of(JV_PROGRESS_TAGS.begin(), JV_PROGRESS_TAGS.end(), [&](std::string_view t) { return t == tag; }))
    return false;
  // Leading ASCII blanks dropped here; the full strip only when an end is
  // still not plain ASCII (the common line needs no copy).
  std::string_view rest = line.substr(close + 1);
  const auto solid = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !ascii_space(b);
  };
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) < 0x80 && !solid(rest.front())) rest.remove_prefix(1);
  // Declared outside the branch for the same reason: `rest` and all tokens may point into it.
  std::string rest_stripped;
  if (rest.empty() || !solid(rest.front()) || !solid(rest.back())) {
    rest_stripped = common::strip(rest);
    rest = rest_stripped;
  }
  if (rest.empty()) return false;
  event.tag.assign(tag);
  // The keys are written over those of the last line parsed into `event`
  // (a child repeats the same keys): their strings keep their storage.
  std::size_t used = 0;
  // "-" means no value. An integer key with an unreadable number becomes empty too, so that a key
  // does not change type from line to line. A string already in place is assigned to, which keeps
  // its buffer.
  const auto set_value = [](ProgressValue& to, bool is_int, std::string_view text) {
    if (text == "-") {
      to = std::monostate{};
    } else if (is_int) {
      if (const auto n = read_integer(text)) to = *n;
      else to = std::monostate{};
    } else if (auto* t = std::get_if<std::string>(&to)) {
      t->assign(text);
    } else {
      to.emplace<std::string>(text);
    }
  };
  const bool whole = each_word(rest, [&](std::string_view token) {
    // A word without "=" or with nothing before it stops the walk and refuses the line. Only the
    // first "=" splits: "a=b=c" gives key a with the text b=c.
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::string_view key = token.substr(0, eq);
    const std::string_view text = token.substr(eq + 1);
    // Only the first `used` entries belong to this line; those behind are left from the one before
    // and must not match. A key repeated within the line overwrites its earlier value.
    const auto end = event.keys.begin() + static_cast<std::ptrdiff_t>(used);
    auto it = std::find_if(event.keys.begin(), end, [&](const auto& kv) { return kv.first == key; });
    if (it == end) {
      // The iterator is taken anew after this, since growing the vector may move its storage.
      if (used == event.keys.size()) event.keys.emplace_back();
      it = event.keys.begin() + static_cast<std::ptrdiff_t>(used++);
      if (it->first != key) it->first.assign(key);
    }
    set_value(it->second, is_int_key(key), text);
    return true;
  });
  // Drops entries left from a longer line before; without it their old values would appear to
  // belong to this event.
  event.keys.resize(used);
  return whole;
}

// Starts from a fresh event each time and discards a partly read one, at the cost of the reused
// storage.
std::optional<ProgressEvent> parse_jv_progress_line(std::string_view line) {
  ProgressEvent event;
  if (!parse_jv_progress_line(line, event)) return std::nullopt;
  return event;
}

common::ordered_json ProgressState::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  put(out, "i", i);
  put(out, "n", n);
  put(out, "dataspec", dataspec);
  put(out, "phase", phase);
  put(out, "files", files);
  put(out, "download", download);
  put(out, "option", option);
  put(out, "n_files", n_files);
  put(out, "n_kept", n_kept);
  put(out, "rows", rows);
  put(out, "batches", batches);
  put_nullable(out, "rc", rc);
  put(out, "window", window);
  put_nullable(out, "reason", reason);
  put(out, "ws_mb", ws_mb);
  put(out, "commit_mb", commit_mb);
  put(out, "gate_mb", gate_mb);
  return out;
}

// Leaves the given state as it was and returns the merged copy; the in-place form spares that
// copy.
ProgressState jv_progress_merge(const ProgressState& state, const ProgressEvent& event) {
  ProgressState s = state;
  jv_progress_merge_into(s, event);
  return s;
}

void jv_progress_merge_into(ProgressState& s, const ProgressEvent& e) {
  const std::string_view tag = e.tag;  // compared with literals of known length
  // An absent or empty value leaves the field alone, so a line that omits a counter, or gives "-",
  // does not erase what is known.
  const auto copy_int = [&](std::optional<std::int64_t>& to, std::string_view key) {
    if (const auto v = e.integer(key)) to = *v;
  };
  const auto copy_step = [&] {
    copy_int(s.i, "i");
    copy_int(s.n, "n");
    if (const auto d = e.text("dataspec")) s.dataspec = *d;
  };
  if (tag == "seq") {
    copy_step();
    const std::optional<std::string> st = e.text("state");
    if (st == "begin") {
      // The counters belong to one step and are cleared, or the finished files of the step before
      // would count towards the new one. Step number, dataspec, option and memory figures stay.
      s.phase = "open";
      s.files.reset();
      s.download.reset();
      s.n_files.reset();
      s.n_kept.reset();
      s.rows.reset();
      s.batches.reset();
      s.rc.reset();
      s.window.reset();
    } else if (st == "end") {
      const std::optional<std::int64_t> rc = e.integer("rc");
      // Stored even when none, which marks the code as reported but unreadable. Such an end
      // matches neither 0 nor 4 below and becomes "failed".
      s.rc = rc;
      const auto ei = e.integer("i"), en = e.integer("n");
      // A missing step number or count is taken as the last step. With rc 0, step 2 of 4 gives
      // "step_done" and 4 of 4 gives "done", the phase that percent_exact turns into 100.
      const bool last = !ei || !en || *ei >= *en;
      if (rc == 0) {
        s.phase = last ? "done" : "step_done";
      } else if (rc == 4) {
        s.phase = "truncated";
      } else {
        s.phase = "failed";
      }
      copy_int(s.rows, "rows");
    } else if (st == "finalize") {
      s.phase = "finalize";
    } else if (st == "not_run") {
      s.phase = "not_run";
      s.reason = e.text("reason");
    }
  } else if (tag == "open") {
    copy_step();
    copy_int(s.files, "files");
    copy_int(s.download, "download");
    copy_int(s.option, "option");
    s.phase = "opened";
  }
  // Stands after the "begin" reset on purpose of order: a begin line that carries a window keeps
  // it. A line without one leaves the window of the earlier lines.
  if (const auto w = e.text("window"); w && !w->empty()) s.window = *w;
  if (tag == "read") {
    copy_step();
    copy_int(s.n_files, "files_done");
    // A total of 0 is ignored, so the file count from the "open" line stays the base of the
    // percent.
    if (const auto t = e.integer("files_total"); t && *t != 0) s.files = *t;
    copy_int(s.n_kept, "records");
    s.phase = "read";
  } else if (tag == "prog") {
    copy_step();
    copy_int(s.batches, "batches");
    copy_int(s.rows, "rows");
    s.phase = "write";
  } else if (tag == "mem") {
    // Memory lines may arrive in the middle of any phase and leave the phase unchanged.
    copy_int(s.ws_mb, "ws_mb");
    copy_int(s.commit_mb, "commit_mb");
    copy_int(s.gate_mb, "gate_mb");
  }
}

// "2/5" gives (2, 5), also with blanks around the numbers; "0/5", "2/0" and "x/5" give none. A
// position beyond the count, such as "6/5", is passed on and limited in percent_exact.
std::optional<std::pair<std::int64_t, std::int64_t>> jv_window_pos(std::string_view window) {
  const std::size_t slash = window.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string k = common::strip(window.substr(0, slash));
  const std::string m = common::strip(window.substr(slash + 1));
  const auto kk = read_integer(k), mm = read_integer(m);
  if (!kk || !mm || *mm <= 0 || *kk < 1) return std::nullopt;
  return std::make_pair(*kk, *mm);
}

std::optional<double> jv_progress_percent(const ProgressState& state) {
  const auto q = percent_exact(state);
  if (!q) return std::nullopt;
  return q->get_d();
}

// Rounds down, so 99.9 gives 99 and 100 appears only when the fraction is exactly 100. The value
// lies between 0 and 100, so the conversion to an integer cannot overflow.
std::optional<std::int64_t> jv_progress_percent_floor(const ProgressState& state) {
  const auto q = percent_exact(state);
  if (!q) return std::nullopt;
  mpz_class whole;
  mpz_fdiv_q(whole.get_mpz_t(), q->get_num_mpz_t(), q->get_den_mpz_t());
  return whole.get_si();
}

// No phase yet and a phase without a label both give empty text, to which progress_view may still
// add the idle note.
std::string jv_progress_phase_text(const ProgressState& state) {
  if (!state.phase) return "";
  if (const auto text = wording::HOME_PROGRESS_PHASE_LABELS.find(*state.phase)) return std::string(*text);
  return "";
}

// The records counted while reading take precedence; rows from the writing phase stand in when no
// reading count has arrived since the step began.
std::optional<std::int64_t> jv_progress_records(const ProgressState& state) {
  if (state.n_kept) return state.n_kept;
  return state.rows;
}

std::string elapsed_text(std::optional<double> sec) {
  if (!sec || !std::isfinite(*sec) || *sec < 0) return std::string(wording::DASH);
  // The cap comes before the cast because converting a double beyond the int64 range is undefined.
  // Fractions are cut: 125.9 seconds gives 2 minutes 5 seconds, and 3725 gives 1 hour 2 minutes,
  // since seconds are dropped from one hour on.
  const auto whole = static_cast<std::int64_t>(std::min(*sec, 9.0e15));
  if (whole < 3600)
    return wording::fill(wording::HOME_ELAPSED_MS_FMT, {{"m", whole / 60}, {"s", whole % 60}});
  return wording::fill(wording::HOME_ELAPSED_HM_FMT, {{"h", whole / 3600}, {"m", whole % 3600 / 60}});
}

common::ordered_json ProgressView::to_json() const {
  common::ordered_json out = common::ordered_json::object();
  out["percent"] = percent ? common::ordered_json(*percent) : common::ordered_json(nullptr);
  out["phase"] = phase;
  out["elapsed_text"] = elapsed_text;
  out["records"] = records ? common::ordered_json(*records) : common::ordered_json(nullptr);
  return out;
}

// Combines the derived values for one moment; the caller supplies both times, so no clock is read
// here.
ProgressView progress_view(const ProgressState& state, std::optional<double> elapsed_sec,
                           std::optional<double> idle_sec) {
  ProgressView v;
  v.percent = jv_progress_percent_floor(state);
  v.phase = jv_progress_phase_text(state);
  // An absent or non-finite idle time counts as 0 and raises no note. From
  // JV_PROGRESS_IDLE_WARN_SEC on, the note is appended to the phase text, or stands alone when
  // there is none.
  const double idle = idle_sec && std::isfinite(*idle_sec) ? *idle_sec : 0.0;
  if (idle >= JV_PROGRESS_IDLE_WARN_SEC) {
    const std::string note(wording::HOME_PROGRESS_IDLE_NOTE);
    v.phase = v.phase.empty() ? note : v.phase + "／" + note;
  }
  v.elapsed_text = home::elapsed_text(elapsed_sec);
  v.records = jv_progress_records(state);
  return v;
}

// Empty is the answer both for a line without the prefix and for one with nothing behind it. A
// line shorter than the prefix is no special case, since substr cuts at the end.
std::string reader_from_line(std::string_view line) {
  if (line.substr(0, READER_LINE_PREFIX.size()) != READER_LINE_PREFIX) return "";
  return common::strip(line.substr(READER_LINE_PREFIX.size()));
}

// Compares both directions: phases {a, b} against labels {b, c} reports a and c. As sets are
// compared, order and repeated entries do not matter.
void check_phase_labels(const std::vector<std::string_view>& phases, const std::vector<std::string_view>& label_keys) {
  const std::set<std::string_view> a(phases.begin(), phases.end()), b(label_keys.begin(), label_keys.end());
  std::vector<std::string> only;
  for (const auto p : a)
    if (!b.count(p)) only.emplace_back(p);
  for (const auto k : b)
    if (!a.count(k)) only.emplace_back(k);
  if (only.empty()) return;
  // The two loops leave two sorted runs one after the other; sorting merges them into one ordered
  // list for the message.
  std::sort(only.begin(), only.end());
  throw common::ValueError("進捗の局面と画面の語が1対1でない: " + common::literal_list(only));
}

}  // namespace trv::screens::home
