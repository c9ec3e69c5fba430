/*
 * Brings the elements of a rule, as written by a user, into one canonical JSON form, so that rules
 * differing only in key spelling form, item order or omitted defaults give the same text and the
 * same hash. canonicalize_elements drives the work: it bounds the nesting, normalises the text,
 * refuses unknown section names, then hands most sections to a canon_ helper. Any refusal leaves
 * as a RuleReject with an identifier and a detail, and no partial result is returned. The
 * remaining functions hash the canonical form or read columns and conditions from it, so they must
 * be given its output. Many values are copied as they stand; a canonical form is therefore not yet
 * a fully checked rule.
 */
#include "engine/rules/rule_elements.hpp"

#include <algorithm>
#include <tuple>

#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/base/value_text.hpp"

namespace trv::engine {

using common::canonical_json;

using json = common::json;

namespace {

// Marked noreturn so that callers can test, refuse and go on in a straight line, relying on the
// tested shape without an else.
[[noreturn]] void reject(const char* identifier, const std::string& detail) {
  throw RuleReject(identifier, detail);
}
[[noreturn]] void schema(const std::string& detail) { reject("REJECT_SCHEMA", detail); }

// A value that is not a string gives false instead of throwing, so null or a number ends in the
// caller's own refusal.
bool contains_any(const std::vector<std::string>& list, const json& value) {
  return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

using common::member;

bool has(const json& object, const char* key) { return object.find(key) != object.end(); }

// Refuses keys of `object` outside `allowed`: "{what}{sep}['k', ...]{tail}".
void refuse_unknown_keys(const json& object, const std::set<std::string>& allowed, const char* identifier,
                         const std::string& head, const std::string& tail) {
  // Every unknown key is gathered before refusing, and the sort keeps the message independent of
  // the order in which the object is iterated.
  std::vector<std::string> unknown;
  for (const auto& item : object.items()) {
    if (!allowed.count(item.key())) unknown.push_back(item.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    reject(identifier, head + literal_list(unknown) + tail);
  }
}

// Uses its own stack instead of recursion, so hostile nesting cannot exhaust the call stack here,
// and it has to run before the recursive walks below. The root has depth 1 and only arrays and
// objects count: in {"a": [1]} the array has depth 2 and the number is skipped.
void check_depth(const json& root) {
  std::vector<std::pair<const json*, std::size_t>> stack = {{&root, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > MAX_RULE_JSON_DEPTH) {
      schema("elementsの入れ子が深すぎる（上限" + std::to_string(MAX_RULE_JSON_DEPTH) + "階層）");
    }
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
}

// Normalises keys as well as values, since keys are later compared with fixed names and both end
// up in the hashed text. Numbers, booleans and null pass through unchanged.
json nfc_all(const json& value) {
  if (value.is_string()) return trv::common::nfc(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(nfc_all(item));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Keys that become equal after normalisation share one entry, and the one visited last stays.
    for (const auto& item : value.items()) out[trv::common::nfc(item.key())] = nfc_all(item.value());
    return out;
  }
  return value;
}

// The reduced value set: sorted by (type name, text form), first of equals kept.
json canon_value_set(const json& values, const std::string& path) {
  // Each entry is a type rank, a text and a pointer into `values`, which must stay unchanged until
  // the output is built. The rank keeps 1, 1.0, true and "1" apart even where their texts agree.
  // Numbers sort as text: [10, 9, null, 9] becomes [null, 10, 9].
  std::vector<std::tuple<int, std::string, const json*>> keyed;
  for (const auto& v : values) {
    int rank = 0;
    std::string text;
    if (v.is_null()) {
      rank = 0;
      text = "None";
    } else if (v.is_boolean()) {
      rank = 1;
      text = v.get<bool>() ? "True" : "False";
    } else if (v.is_number_float()) {
      rank = 2;
      text = trv::common::float_repr(v.get<double>());
    } else if (is_int(v)) {
      rank = 3;
      text = int_text(v);
    } else if (v.is_string()) {
      rank = 4;
      text = v.get<std::string>();
    } else {
      schema(path + ": valuesに配列・オブジェクトは書けない（値 " + literal(v) + "）");
    }
    keyed.emplace_back(rank, std::move(text), &v);
  }
  // Stability matters because, among entries with equal rank and text, the first written is the
  // one kept.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  json out = json::array();
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Comparing with the previous entry is enough, because sorting has put equal entries next to
    // each other.
    if (i > 0 && std::get<0>(keyed[i]) == std::get<0>(keyed[i - 1]) &&
        std::get<1>(keyed[i]) == std::get<1>(keyed[i - 1])) {
      continue;
    }
    out.push_back(*std::get<2>(keyed[i]));
  }
  return out;
}

void transform_reject(const std::string& prefix, const std::string& detail) {
  reject("REJECT_TRANSFORM_FORMAT", prefix + detail);
}

// Each kind has its own key: rank requires order and refuses direction, while zscore refuses order
// and may have a direction. The result is rebuilt from scratch, so only checked values reach the
// hash.
json canon_transform(const json& tr, const std::string& path) {
  const std::string p = path + ".transform: ";
  if (!tr.is_object()) transform_reject(p, "オブジェクトでない: " + literal(tr));
  refuse_unknown_keys(tr, {"kind", "order", "direction"}, "REJECT_TRANSFORM_FORMAT", p + "未知キー ",
                      "（kind/order/directionのみ）");
  const json& kind = member(tr, "kind");
  if (!contains_any(TRANSFORM_KINDS, kind)) {
    transform_reject(p, "未知のkind " + literal(kind) + "（" + literal_list(TRANSFORM_KINDS) + "）");
  }
  if (kind == "rank") {
    if (has(tr, "direction")) {
      transform_reject(p, "rankにdirectionは存在禁止（順位の向きはorderで表す＝06_§11.16.4 KU-1）");
    }
    const json& order = member(tr, "order");
    if (!contains_any(TRANSFORM_ORDERS, order)) {
      transform_reject(p, "rankのorderが" + literal(order) + "（必須・" + literal_list(TRANSFORM_ORDERS) + "）");
    }
    return {{"kind", "rank"}, {"order", order}};
  }
  // Any kind that passed the list check and is not rank is handled as zscore from here on. A kind
  // added to TRANSFORM_KINDS needs its own branch before this line.
  if (has(tr, "order")) transform_reject(p, "zscoreにorderは存在禁止（向きを持たない）");
  const json& direction = member(tr, "direction");
  // The default direction is dropped, so writing it out and leaving it out give the same canonical
  // form and the same hash.
  if (direction.is_null() || direction == std::string(TRANSFORM_DIRECTION_DEFAULT)) return {{"kind", "zscore"}};
  if (direction == "smaller_better") return {{"kind", "zscore"}, {"direction", "smaller_better"}};
  transform_reject(p, "未知のdirection " + literal(direction) + "（" + literal_list(TRANSFORM_DIRECTIONS) + "）");
  // Not reached, because transform_reject throws; it only completes the function for its return
  // type.
  return {};
}

// This table decides both which operand keys a comparison may carry and which are copied to the
// output, so a new comparison starts with an entry here.
const std::map<std::string, std::vector<std::string>>& cmp_operands() {
  static const std::map<std::string, std::vector<std::string>> operands = {
      {"between", {"lo", "hi"}}, {"eq", {"value"}}, {"in", {"values"}}};
  return operands;
}

// Works from the leaves upward: children are made canonical first, then sorted by their canonical
// text, so the written order of items does not affect the hash. Equal children are kept, not
// merged. A node with an op key is a branch, and only op and items are carried over.
json canon_tree(const json& node, const std::string& path) {
  if (!node.is_object()) schema(path + ": 条件ノードがオブジェクトでない");
  if (has(node, "op")) {
    const json& items = member(node, "items");
    if (!items.is_array()) schema(path + ": op節にitemsがない");
    // Holding the text beside the child means it is built once per child, not again for each
    // comparison of the sort.
    std::vector<std::pair<std::string, json>> children;
    for (std::size_t i = 0; i < items.size(); ++i) {
      json child = canon_tree(items[i], path + ".items[" + std::to_string(i) + "]");
      std::string text = canonical_json(child);
      children.emplace_back(std::move(text), std::move(child));
    }
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    json out_items = json::array();
    for (auto& child : children) out_items.push_back(std::move(child.second));
    return {{"op", member(node, "op")}, {"items", std::move(out_items)}};
  }
  const json& cmp = member(node, "cmp");
  // This must precede canon_value_set, because iterating a JSON scalar yields the scalar itself
  // and would turn a bare value into a set of one.
  if (cmp == "in" && !member(node, "values").is_array()) schema(path + ": in条件にvaluesがない");
  const auto& operands = cmp_operands();
  // The string test guards get<std::string>, which throws its own type error for other values;
  // they are refused as an unknown cmp instead.
  const auto found = cmp.is_string() ? operands.find(cmp.get<std::string>()) : operands.end();
  if (found == operands.end()) schema(path + ": 未知のcmp " + literal(cmp));
  std::set<std::string> allowed = {"col", "cmp", "transform"};
  allowed.insert(found->second.begin(), found->second.end());
  refuse_unknown_keys(node, allowed, "REJECT_SCHEMA", path + "に未知キー: ", "（タイポの疑い）");
  json out = {{"col", member(node, "col")}, {"cmp", cmp}};
  // The null test comes first because operator[] on a const object requires the key to be present.
  if (!member(node, "transform").is_null()) out["transform"] = canon_transform(node["transform"], path);
  if (found->first == "in") {
    out["values"] = canon_value_set(node["values"], path);
  } else {
    // Operands are copied without checking their type or, for between, the order of lo and hi.
    for (const auto& key : found->second) out[key] = member(node, key.c_str());
  }
  return out;
}

json canon_band_table(const json& table, const std::string& path) {
  if (!table.is_object()) schema(path + ": 帯域表がオブジェクトでない");
  refuse_unknown_keys(table, {"col", "bands", "transform", "else_points", "missing_as_zero"}, "REJECT_SCHEMA",
                      path + "に未知キー: ", "（タイポの疑い）");
  // missing_as_zero is reduced to a plain boolean, so false, 0 and null give the same hash.
  json out = {{"col", member(table, "col")},
              {"missing_as_zero", truthy(member(table, "missing_as_zero"))},
              {"else_points", member(table, "else_points")}};
  if (!member(table, "transform").is_null()) out["transform"] = canon_transform(table["transform"], path);
  const json& bands = member(table, "bands");
  if (!bands.is_array()) schema(path + ": bandsがない");
  // Bands keep their written order, unlike tree items, so reordering them changes the hash.
  json out_bands = json::array();
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const json& band = bands[i];
    const std::string band_path = path + ".bands[" + std::to_string(i) + "]";
    if (!band.is_object()) schema(band_path + ": 帯がオブジェクトでない");
    json out_band = {{"points", member(band, "points")}};
    // The presence of values selects the set form, and lo and hi are then not carried over.
    // Without it both bounds are written.
    if (has(band, "values")) {
      if (!band["values"].is_array()) schema(band_path + ": valuesが配列でない");
      out_band["values"] = canon_value_set(band["values"], band_path);
    } else {
      out_band["lo"] = member(band, "lo");
      out_band["hi"] = member(band, "hi");
    }
    out_bands.push_back(std::move(out_band));
  }
  out["bands"] = std::move(out_bands);
  return out;
}

json canon_rank_key(const json& key, const std::string& path) {
  if (!key.is_object()) schema(path + "がオブジェクトでない: " + literal(key));
  const json& kind = member(key, "kind");
  if (kind == "score") {
    refuse_unknown_keys(key, {"kind"}, "REJECT_SCHEMA", path + "に未知キー: ", "（タイポの疑い）");
  } else if (kind == "column") {
    refuse_unknown_keys(key, {"col", "kind", "invert", "direction"}, "REJECT_SCHEMA", path + "に未知キー: ",
                        "（タイポの疑い）");
  }
  // For a kind other than column nothing but the kind is kept. A column key has invert written as
  // a boolean in each case, but direction only when it was given.
  json out = {{"kind", kind}};
  if (kind == "column") {
    out["col"] = member(key, "col");
    out["invert"] = truthy(member(key, "invert"));
    if (!member(key, "direction").is_null()) out["direction"] = key["direction"];
  }
  return out;
}

// A null pointer stands for a missing section and is treated like an empty object.
json canon_rank(const json* given) {
  const json rk = given ? *given : json::object();
  if (!rk.is_object()) schema("rankがオブジェクトでない: " + literal(rk));
  refuse_unknown_keys(rk, {"key", "form", "n_top", "m_partners", "tiebreak_key"}, "REJECT_SCHEMA", "rankに未知キー: ",
                      "（タイポの疑い）");
  json out = {{"form", member(rk, "form")}};
  out["key"] = canon_rank_key(has(rk, "key") ? rk["key"] : json::object(), "rank.key");
  const json& tiebreak = member(rk, "tiebreak_key");
  out["tiebreak_key"] = tiebreak.is_null() ? json(nullptr) : canon_rank_key(tiebreak, "rank.tiebreak_key");
  // A count is carried only for the form that uses it, so an n_top left in an axis_partners rule
  // does not alter its hash.
  if (out["form"] == "top_n") out["n_top"] = member(rk, "n_top");
  if (out["form"] == "axis_partners") out["m_partners"] = member(rk, "m_partners");
  return out;
}

// The order of the checks fixes which refusal is reported when several apply: payout against the
// mode, payout against B, then direction.
json canon_allocation(const json* given) {
  if (!given) return {{"mode", nullptr}};
  const json& al = *given;
  if (!al.is_object()) schema("allocationがオブジェクトでない: " + literal(al));
  refuse_unknown_keys(al, {"B", "mode", "fixed", "payout", "direction"}, "REJECT_SCHEMA", "allocationに未知キー: ",
                      "（タイポの疑い）");
  const json& mode = member(al, "mode");
  const json& payout = member(al, "payout");
  const json& budget = member(al, "B");
  const json& direction = member(al, "direction");
  const bool equal_kind = mode == "equal" || mode == "equal_payout";
  if (!payout.is_null() && mode != "equal_payout") {
    reject("REJECT_ALLOC_PAYOUT", "allocation.payoutはequal_payout専用（mode=" + literal(mode) + "）");
  }
  // A payout that gets this far belongs to equal_payout, since the check above refused it for
  // other modes.
  if (equal_kind && !payout.is_null() && !budget.is_null()) {
    reject("REJECT_ALLOC_PAYOUT", "allocation.payoutとBは排他（総額の意味が2通りになる）");
  }
  if (!direction.is_null()) {
    if (mode != "equal_payout") {
      reject("REJECT_ALLOC_DIRECTION", "allocation.directionはequal_payout専用（mode=" + literal(mode) + "）");
    }
    if (!contains_any(ALLOC_DIRECTIONS, direction)) {
      reject("REJECT_ALLOC_DIRECTION",
             "未知のdirection " + literal(direction) + "（" + literal_list(ALLOC_DIRECTIONS) + "）");
    }
    if (direction == "proportional" && !payout.is_null()) {
      reject("REJECT_ALLOC_PAYOUT",
             "payout（設定払戻額）とdirection=proportionalは同時指定不可（払戻を揃える／揃えないの同時要求＝意図不能）");
    }
  }
  // The equal modes carry either payout or B: equal_payout with payout 1000 gives mode and payout,
  // and without a payout it gives mode and B. Amounts given for another mode are dropped.
  json out = {{"mode", mode}};
  if (equal_kind) {
    if (!payout.is_null()) {
      out["payout"] = payout;
    } else {
      out["B"] = budget;
    }
  } else if (mode == "fixed_amount") {
    out["fixed"] = member(al, "fixed");
  }
  // Only proportional is written; another accepted direction yields the same form as leaving it
  // out.
  if (direction == "proportional") out["direction"] = direction;
  return out;
}

void collect_tree_columns(const json& tree, json& out) {
  for (const json* leaf : walk_cond_leaves(tree)) out.push_back(member(*leaf, "col"));
}

// Whatever is not an object with op counts as a leaf, and an op node without items adds none. The
// pointers refer into the tree, which must outlive them.
void walk_leaves(const json& node, std::vector<const json*>& out) {
  if (node.is_object() && has(node, "op")) {
    for (const auto& child : member(node, "items")) walk_leaves(child, out);
  } else {
    out.push_back(&node);
  }
}

}  // namespace

// Sections are handled in a fixed order, so a rule with several errors gets the same first refusal
// each time. The output has all its sections even for an empty input, with defaults or null filled
// in.
json canonicalize_elements(const json& elements_in) {
  if (!elements_in.is_object()) schema("elementsがオブジェクトでない");
  // Must run before nfc_all and canon_tree, which recurse once per level and rely on this bound.
  check_depth(elements_in);
  const json elements = nfc_all(elements_in);
  {
    const std::set<std::string> allowed(ELEMENT_KEYS.begin(), ELEMENT_KEYS.end());
    refuse_unknown_keys(elements, allowed, "REJECT_SCHEMA", "elementsに未知キー: ", "（タイポの疑い）");
  }
  // A present element that is null, false, 0, "", [] or {} counts as missing.
  auto element = [&](const char* key) -> const json* {
    const auto it = elements.find(key);
    return (it == elements.end() || !truthy(*it)) ? nullptr : &*it;
  };

  json out = json::object();
  for (const char* tree_key : {"race_cond", "filter"}) {
    const json* tree = element(tree_key);
    // A missing tree becomes an and node without items, so later walks need no special case for
    // it.
    out[tree_key] = tree ? canon_tree(*tree, tree_key) : json{{"op", "and"}, {"items", json::array()}};
  }

  json score = {{"tables", json::array()}, {"threshold", nullptr}};
  if (const json* sc = element("score")) {
    if (!sc->is_object()) schema("scoreがオブジェクトでない: " + literal(*sc));
    const json& tables = member(*sc, "tables");
    if (!tables.is_null() && !tables.is_array()) schema("score.tablesが配列でない: " + literal(tables));
    if (tables.is_array()) {
      for (std::size_t i = 0; i < tables.size(); ++i) {
        score["tables"].push_back(canon_band_table(tables[i], "score.tables[" + std::to_string(i) + "]"));
      }
    }
    score["threshold"] = member(*sc, "threshold");
  }
  out["score"] = std::move(score);

  out["rank"] = canon_rank(element("rank"));

  json construction = {{"bet_type", nullptr}, {"construction", nullptr}, {"U", nullptr}};
  if (const json* co = element("construction")) {
    if (!co->is_object()) schema("constructionがオブジェクトでない: " + literal(*co));
    for (const char* key : {"bet_type", "construction", "U"}) construction[key] = member(*co, key);
  }
  out["construction"] = std::move(construction);

  out["allocation"] = canon_allocation(element("allocation"));

  json asof = {{"t_asof", DEFAULT_T_ASOF}};
  if (const json* as = element("asof")) {
    if (!as->is_object()) schema("asofがオブジェクトでない: " + literal(*as));
    // Tests for presence, not truth: an explicit t_asof of 0 is kept, while an absent one takes
    // the default.
    if (has(*as, "t_asof")) asof["t_asof"] = (*as)["t_asof"];
  }
  out["asof"] = std::move(asof);

  json oos = {{"holdout_pct", DEFAULT_OOS_PCT}};
  if (const json* os = element("oos")) {
    if (!os->is_object()) schema("oosがオブジェクトでない: " + literal(*os));
    refuse_unknown_keys(*os, {"holdout_pct", "exclude"}, "REJECT_SCHEMA", "oosに未知キー: ", "（タイポの疑い）");
    if (has(*os, "holdout_pct")) oos["holdout_pct"] = (*os)["holdout_pct"];
    // There is no default for exclude, so the key appears in the output only when it was given.
    if (has(*os, "exclude")) oos["exclude"] = (*os)["exclude"];
  }
  out["oos"] = std::move(oos);

  // The origin is part of the hashed elements, so two rules alike in all but origin have different
  // hashes. An explicit null is kept; only an absent key becomes "manual".
  out["origin"] = has(elements, "origin") ? elements["origin"] : json("manual");
  return out;
}

// The format is hashed along with the elements, so changing RULE_FORMAT changes the hash of every
// rule. Elements that are not yet canonical would give a hash that depends on how they were
// written.
std::string rule_hash_of(const json& canonical_elements) {
  const json hashed = {{"rule_format", RULE_FORMAT}, {"elements", canonical_elements}};
  return trv::common::sha256_hex(canonical_json(hashed));
}

// Leaves come in depth-first, left-to-right order as pointers into `tree`, so the caller must keep
// the tree alive and unmodified while using them.
std::vector<const json*> walk_cond_leaves(const json& tree) {
  std::vector<const json*> leaves;
  walk_leaves(tree, leaves);
  return leaves;
}

// Columns are listed in walk order and repeated as often as they are used. Reading with at()
// relies on the sections that canonicalize_elements fills in, and throws if one is absent.
json referenced_columns(const json& canonical_elements) {
  json out = {{"race_cond", json::array()}, {"filter", json::array()}, {"score", json::array()},
              {"rank_key", json::array()}};
  collect_tree_columns(canonical_elements.at("race_cond"), out["race_cond"]);
  collect_tree_columns(canonical_elements.at("filter"), out["filter"]);
  for (const auto& table : canonical_elements.at("score").at("tables")) out["score"].push_back(member(table, "col"));
  const json& rank = canonical_elements.at("rank");
  for (const char* key : {"key", "tiebreak_key"}) {
    const json& k = rank.at(key);
    // The object test covers a tiebreak_key of null, and a key of kind score names no column to
    // collect.
    if (k.is_object() && member(k, "kind") == "column") out["rank_key"].push_back(member(k, "col"));
  }
  return out;
}

// Counts leaves, not op nodes: an and of two comparisons in filter with an empty race_cond gives
// 2. Score bands are not included.
std::size_t count_conditions(const json& canonical_elements) {
  return walk_cond_leaves(canonical_elements.at("race_cond")).size() +
         walk_cond_leaves(canonical_elements.at("filter")).size();
}

// substr shortens its result for a name shorter than the prefix, so such a name compares unequal
// without throwing.
bool is_index_column(std::string_view name) { return name.substr(0, INDEX_COLUMN_PREFIX.size()) == INDEX_COLUMN_PREFIX; }

bool is_index_column(const json& name) {
  return name.is_string() && is_index_column(std::string_view(name.get_ref<const std::string&>()));
}

// The digests are hashed in the order given and not sorted here, so the caller must supply them in
// a fixed order.
std::string index_digest_of(const std::vector<std::string>& digests) {
  return trv::common::sha256_hex(canonical_json(json(digests)));
}

// The set sorts the texts and merges duplicates, so order and repetition in the input do not
// matter. Null means no sentinels, and another non-array raises ValueError, not RuleReject.
std::vector<std::string> canonical_sentinels(const json& values) {
  if (values.is_null()) return {};
  if (!values.is_array()) throw trv::common::ValueError("sentinel_valuesが配列でない: " + literal(values));
  std::set<std::string> texts;
  for (const auto& v : values) texts.insert(plain(v));
  return {texts.begin(), texts.end()};
}

}  // namespace trv::engine
