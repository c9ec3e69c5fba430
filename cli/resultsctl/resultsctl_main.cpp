// trv_resultsctl VIEW DOC [ARGS] [--mask]: prints one figure or payload of
// the results views, built from a saved results document, as one JSON
// object; the two CSV views write the file named by TARGET and print the
// export's answer. The rule behind the document and its related runs are
// looked up in the data folder (TRV_GUI_WORKDIR). A development tool: tests
// and anyone checking a figure by hand use it. A new view is one row of the
// table below.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "screens/results/csv_export.hpp"
#include "screens/results/disclosure.hpp"
#include "screens/results/flow_model.hpp"
#include "screens/results/results_analysis.hpp"
#include "screens/results/results_detail.hpp"
#include "screens/results/results_detail_rows.hpp"
#include "screens/results/results_doc.hpp"
#include "screens/results/results_holdout.hpp"
#include "screens/results/results_overview.hpp"
#include "screens/results/results_overview_model.hpp"
#include "screens/results/results_screen.hpp"
#include "screens/results/results_series.hpp"
#include "screens/results/results_view.hpp"

namespace {

using trv::common::ordered_json;
using trv::screens::results_doc::ResultsDoc;
namespace model = trv::screens::results_model;
namespace view = trv::screens::results_view;
namespace csv = trv::screens::csv_export;

// Holds references only, so a Call is good just for the one build call it is made for. In main the
// document, the path and the argument list all outlive that call; a view that kept the Call for
// later would be left with dangling references.
struct Call {
  const ResultsDoc& doc;
  const std::string& path;
  const std::vector<std::string>& args;
  bool mask;
};

// One row drives three things: main matches the name against the first word, the length of args
// fixes how many words must follow DOC, and usage() prints all of it. Because main checks that
// count before calling build, a builder may index c.args up to the number of names listed here
// without testing the size. Adding an argument to a builder therefore means adding its name to the
// row too.
struct View {
  std::string_view name;
  std::vector<std::string_view> args;  // names of the view's own arguments
  bool maskable;
  std::function<ordered_json(const Call&)> build;
};

// Accepts text only when std::stoll consumes all of it: "12" gives 12, while "12x" stops after two
// of three characters and falls through to the throw below.
std::int64_t integer_arg(const std::string& text, std::string_view what) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  // Reached both by trailing characters and by the exceptions std::stoll raises for text without
  // digits or a number beyond 64 bits, so the caller sees one kind of error that names the
  // argument.
  throw trv::common::ValueError(std::string(what) + " is not a whole number: " + text);
}

// A figure of the results model that the results screens show only for a
// whole document: their refusal of an incomplete one first (the payload
// views below make it on their own).
std::function<ordered_json(const Call&)> whole(std::function<ordered_json(const Call&)> figure) {
  // The figure is moved into the returned closure, which the static table then owns. The document
  // check runs on every call and before the figure, so a figure wrapped this way starts only once
  // require_result has returned.
  return [figure = std::move(figure)](const Call& c) {
    view::require_result(&c.doc);
    return figure(c);
  };
}

const std::vector<View>& views() {
  // Built once, on the first call, and kept until the program ends; main relies on this when it
  // holds a pointer to a row.
  static const std::vector<View> table = {
      {"overview", {}, false, whole([](const Call& c) { return model::overview_model(c.doc); })},
      {"flow", {}, true, [](const Call& c) { return trv::screens::flow_model::flow_view(c.doc, nullptr, c.mask); }},
      {"detail", {"PAGE"}, false, whole([](const Call& c) {
         const auto rows = model::detail_rows(c.doc, c.doc.mode());
         const std::int64_t wanted = integer_arg(c.args[0], "PAGE");
         auto [shown, total] = model::page(rows, wanted);
         ordered_json out = ordered_json::object();
         // The answer names a page within 1..total even when the request lies outside: asking for
         // 99 of 4 pages reports 4, and 0 reports 1. std::clamp needs total to be at least 1.
         out["page"] = std::clamp<std::int64_t>(wanted, 1, total);
         out["total_pages"] = total;
         out["n_rows"] = rows.size();
         out["rows"] = ordered_json::array();
         for (const model::DetailRow& row : shown) out["rows"].push_back(row.to_json());
         return out;
       })},
      {"equity", {}, false, whole([](const Call& c) { return model::equity_curve(c.doc, c.doc.mode()).to_json(); })},
      {"monthly", {}, false, whole([](const Call& c) {
         return ordered_json{{"monthly", model::monthly_json(model::monthly_profit(c.doc, c.doc.mode()))}};
       })},
      {"histogram", {}, false,
       whole([](const Call& c) { return model::profit_histogram(c.doc, c.doc.mode()).to_json(); })},
      {"holdout", {}, false, whole([](const Call& c) {
         const auto& oos = c.doc.header_fields.population.oos;
         ordered_json out = ordered_json::object();
         // The key is present either way: null tells a reader of the JSON that the header's oos
         // value is not a simulation-period note.
         out["sim_period"] = model::is_sim_period_note(oos)
                                 ? model::sim_period_model(c.doc, c.doc.mode(), oos).to_json()
                                 : ordered_json(nullptr);
         return out;
       })},
      {"summary", {}, true, [](const Call& c) { return view::overview_payload(&c.doc, c.path, c.mask); }},
      {"details", {"PAGE"}, true,
       [](const Call& c) {
         return view::detail_payload(&c.doc, integer_arg(c.args[0], "PAGE"), nullptr, "", c.mask);
       }},
      {"details-of", {"PAGE", "RACE_ID,..."}, true,
       [](const Call& c) {
         trv::common::json ids = trv::common::json::array();
         std::string_view rest = c.args[1];
         // Splits at commas without trimming blanks. "a,b" yields "a" and "b", and "a,,b" yields
         // an empty id in the middle, but "a," yields only "a" because the rest is then empty and
         // the loop ends. An empty argument passes an empty array, not the null that the details
         // view passes.
         while (!rest.empty()) {
           const std::size_t comma = rest.find(',');
           ids.push_back(std::string(rest.substr(0, comma)));
           rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
         }
         return view::detail_payload(&c.doc, integer_arg(c.args[0], "PAGE"), ids, "", c.mask);
       }},
      {"rule-doc", {}, false,
       [](const Call& c) {
         const view::RuleDocLookup rule = view::load_rule_doc(c.doc);
         ordered_json out = ordered_json::object();
         out["doc"] = trv::common::to_ordered_json(rule.doc);
         out["error"] = rule.error ? ordered_json(*rule.error) : ordered_json(nullptr);
         return out;
       }},
      {"results", {}, true, [](const Call& c) { return view::results_payload(&c.doc, c.path, c.mask); }},
      {"axes", {"AXIS"}, true, [](const Call& c) { return view::axes_payload(&c.doc, c.args[0], c.mask); }},
      {"cross", {"V_AXIS", "H_AXIS"}, true,
       [](const Call& c) { return view::axes_cross_payload(&c.doc, c.args[0], c.args[1], c.mask); }},
      {"histogram-payload", {}, true, [](const Call& c) { return view::histogram_payload(&c.doc, c.mask); }},
      {"disclosure", {}, true, [](const Call& c) { return view::disclosure_payload(&c.doc, c.mask); }},
      {"composition", {}, true, [](const Call& c) { return view::composition_payload(&c.doc, c.mask); }},
      {"disclosure-texts", {"TRIALS"}, false,
       [](const Call& c) {
         // A lone "-" stands for no trial count, which differs from giving 0. Spelling out the
         // optional type on the second branch is what gives the conditional a common type with
         // std::nullopt.
         const auto trials = c.args[0] == "-" ? std::nullopt : std::optional<std::int64_t>(integer_arg(c.args[0], "TRIALS"));
         return ordered_json{{"items", model::disclosure_json(model::disclosure_texts(c.doc, trials))}};
       }},
      {"export-view", {}, false, [](const Call& c) { return csv::export_view(&c.doc); }},
      {"bets-csv", {"TARGET"}, false, [](const Call& c) { return csv::export_bets(&c.doc, c.args[0], true); }},
      {"results-csv", {"TARGET"}, false,
       [](const Call& c) {
         // This export needs two lookups beyond the document: the rule it was run with, and the
         // related runs, which are found from the path as typed as well as from the document.
         const view::RuleDocLookup rule = view::load_rule_doc(c.doc);
         const view::Related related = view::find_related(c.path, c.doc);
         return csv::export_results(&c.doc, c.args[0], rule.doc, true, related.prev_out);
       }},
  };
  return table;
}

// The answer with its outside texts (paths above all) made printable: bytes
// that are not UTF-8 shown as U+FFFD, as undecodable text is shown
// elsewhere, so that an answer naming such a file can still be printed.
ordered_json printable(const ordered_json& value) {
  // Valid text is returned unchanged, so only strings with undecodable bytes differ from what the
  // view built.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return trv::common::is_valid_utf8(text) ? value : ordered_json(trv::common::utf8_replace_invalid(text));
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const ordered_json& item : value) out.push_back(printable(item));
    return out;
  }
  // Keys are repaired as well as values, since one bad key would be as unprintable as a bad value.
  // Members keep their order; if two keys become equal after repair, the later value takes the
  // place of the earlier.
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) out[trv::common::utf8_replace_invalid(key)] = printable(item);
    return out;
  }
  // Numbers, booleans and null carry no text and pass through; they also end the recursion.
  return value;
}

// Returns the exit code for a wrong command line, so main can return the call directly. The code 2
// keeps such a mistake apart from a view that failed, which exits with 1.
int usage() {
  std::cerr << "usage: trv_resultsctl VIEW DOC [ARGS] [--mask]\nviews:";
  for (const View& v : views()) {
    std::cerr << "\n  " << v.name;
    for (std::string_view a : v.args) std::cerr << " " << a;
    if (v.maskable) std::cerr << " [--mask]";
  }
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  bool mask = false;
  // Removes the flag wherever it stands and however often, so the positions tested below count
  // only real words. The assignment inside the condition both records the flag and yields true,
  // which erases the word.
  std::erase_if(words, [&](const std::string& w) { return w == "--mask" ? (mask = true) : false; });
  // Must come before the table search, which reads words[0].
  if (words.size() < 2) return usage();
  const View* view = nullptr;
  for (const View& v : views()) {
    if (v.name == words[0]) view = &v;
  }
  // The null test has to stay first, as the other two read the row. The 2 stands for VIEW and DOC:
  // "details" has one argument name and so needs exactly three words. A mask asked of a view that
  // cannot apply it is refused, not ignored, so nobody takes unmasked output for masked.
  if (view == nullptr || words.size() != 2 + view->args.size() || (mask && !view->maskable)) return usage();
  const std::vector<std::string> args(words.begin() + 2, words.end());
  try {
    // The document is loaded only after the command line has passed, and doc must stay in scope
    // while build runs, as the Call refers to it.
    const auto doc = trv::screens::results_doc::load_results_doc(words[1]);
    const ordered_json out = view->build(Call{*doc, words[1], args, mask});
    // The whole text is made before anything is written, so a view that throws leaves standard
    // output empty.
    std::cout << trv::common::indented_json(printable(out), 1, false) << "\n";
    return 0;
  } catch (const trv::common::Error& e) {
    // Placed ahead of the general handler so that the project's own errors are reported with their
    // kind.
    std::cerr << "[RESULTSCTL-FAIL] " << e.kind() << ": " << e.message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "[RESULTSCTL-FAIL] " << e.what() << "\n";
  }
  // Both handlers fall through to here, giving every caught failure the same exit code.
  return 1;
}
