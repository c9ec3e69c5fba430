#pragma once
// The editing session: the edit of one rule in one window. It holds the
// editing models of the five stages, the rule document the edit started
// from, the registered external indexes and the state of the background
// requests, and answers every operation of the rule editor and of the rule
// management screen with a record or a refusal.
//
// Page calls may overlap, so every public operation (and the snapshot) runs
// under the session's one lock, one at a time. A refused operation leaves
// the session exactly as it was: new state is built aside and put in place
// only when nothing can fail any more. The session opens no window, starts
// no thread, opens no database and never waits.
//
// The lifecycle, the dirty flag, the compile check and the two lists live
// in edit_session.cpp; the index registry in edit_session_index.cpp, the
// background requests in edit_session_requests.cpp, the snapshot in
// edit_session_snapshot.cpp and the tree and score-table operations in
// edit_session_tree.cpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "engine/catalog/column_meta.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "screens/editor/edit_requests.hpp"
#include "screens/editor/rule_models.hpp"
#include "screens/index/index_intake.hpp"
#include "screens/shared/builder_core.hpp"
#include "screens/shared/column_choice.hpp"
#include "screens/shared/condition_tree.hpp"
#include "screens/shared/wording.hpp"

namespace trv::screens::edit_session {

using builder_core::ColumnChoice;
using builder_core::ConditionTree;
using builder_core::Issue;
using builder_core::UIReject;
using common::json;
using common::ordered_json;
using screens::wording::labels;
using rule_models::RuleModels;

// --- Vocabulary ---------------------------------------------------------------

inline constexpr std::string_view INDEX_COLUMN = "index_x1000";
inline constexpr std::string_view ELEMENT = "filter";
inline constexpr std::string_view ELEMENT_RACE = "race_cond";
inline constexpr std::string_view ELEMENT_SCORE = "score";
inline constexpr std::string_view ELEMENT_RANK_KEY = "rank_key";
inline constexpr auto TREE_KEY = labels({{"race_cond", "race_tree"}, {"filter", "filter_tree"}});
inline constexpr std::string_view BAD_ELEMENT = "UI_BAD_ELEMENT";
inline constexpr std::string_view GROUP_OP = "or";
// Columns not offered for new conditions or new score tables, per element.
inline const std::map<std::string, std::vector<std::string>, std::less<>> HIDDEN_COLUMNS = {
    {"race_cond", {"track_code"}},
    {"filter",
     {"date", "course_code", "grade", "distance", "track_code", "class_code", "baba_code", "track_kind"}},
    {"score", {"date", "course_code", "grade", "distance", "track_code", "class_code", "baba_code", "track_kind"}},
};
// Contexts that turn the gated controls of stages 4 and 5 on.
inline constexpr std::string_view GATE_ALWAYS = "always";
inline constexpr std::string_view GATE_CONSTRUCTION_CHOICE = "construction_choice";
inline constexpr std::string_view GATE_FORM_AXIS = "form_axis_partners";
inline constexpr std::string_view GATE_TIEBREAK_COLUMN = "tiebreak_kind_column";
inline constexpr std::string_view GATE_MODE_EQUAL_PAYOUT = "mode_equal_payout";
inline constexpr std::string_view COLLISION_IDENTIFIER = "RULE_FILE_COLLISION";
inline constexpr std::string_view LEDGER_DIVERGED = "TRIAL_LEDGER_DIVERGED";
inline constexpr std::string_view LEDGER_DIVERGED_FMT =
    "このルールの試行台帳が、開いたときから別の形に変わっています（画面={mine}件／ファイル={theirs}件・{path}）。"
    "履歴を失わないため保存を中止しました＝いったんこのルールを開き直してください";
// A save that the rules folder does not take (it cannot be made, locked,
// read or written).
inline constexpr std::string_view SAVE_FAILED = "RULE_SAVE_FAILED";
inline constexpr std::string_view SAVE_FAILED_FMT =
    "ルールを保存できませんでした（{reason}）＝ルールの置き場に書き込めるか確かめてください";
inline constexpr std::string_view COMPILE_INVALID_HEAD = "入力を直してください: ";
inline constexpr std::size_t COMPILE_MSG_MAX = 3;
inline constexpr std::string_view STAGE_UI = "ui";
inline constexpr std::string_view STAGE_ASSEMBLE = "assemble";
inline constexpr std::string_view STAGE_COMPILE = "compile";
inline constexpr std::size_t CMV_PREFIX_LEN = 8;
inline constexpr std::string_view COLLISION_HEAD = "同一内容のルールが既に保存されています";
inline constexpr std::string_view COLLISION_TAIL = "＝そちらを開いて実行してください";

// --- Label tables (checked against the compiler's vocabulary at load) -----------

inline constexpr auto FORM_LABEL = labels({{"top_n", "上位N頭"}, {"axis_partners", "軸1頭＋相手M頭"}});
inline constexpr auto BET_LABEL = screens::wording::BET_TYPE_LABEL;
inline constexpr auto CONS_LABEL = labels({{"point", "1頭ずつ買う"}, {"nagashi", "流し"}, {"box", "ボックス"}});
inline constexpr auto MODE_LABEL = screens::wording::ALLOC_MODE_LABEL;
inline constexpr auto DIRECTION_LABEL = screens::wording::ALLOC_DIRECTION_LABEL;
inline constexpr std::string_view SCORE_KEY_LABEL = "合計得点";
inline constexpr auto TIEBREAK_LABEL =
    labels({{"none", "指定しない（馬番順＝既定）"}, {"score", "合計得点"}, {"column", "列で指定"}});
inline constexpr auto RANK_DIRECTION_LABEL = screens::wording::RANK_DIRECTION_LABEL;
inline constexpr auto ORDER_BY_DIRECTION = labels({{"smaller_better", "asc"}, {"larger_better", "desc"}});

// "" when the codes of a table are the vocabulary; else a message naming the
// table and the codes missing from it and extra in it.
std::string key_set_mismatch(std::string_view table, const std::vector<std::string>& keys,
                             const std::vector<std::string>& vocabulary);
// Every table above against the compiler's vocabulary; "" when all agree.
std::string label_tables_mismatch();

// --- Words of the rule management screen ---------------------------------------

inline constexpr std::string_view MANAGE_TITLE = "ルール管理";
inline constexpr std::string_view RULES_LABEL = "保存済みルール（更新日時の新しい順）";
inline constexpr std::string_view RESULTS_LABEL = "保存済み成績（新しい順）";
inline constexpr std::string_view SAVEAS_TITLE = "名前を付けて保存";
inline constexpr std::string_view SAVEAS_PROMPT = "新しい名前を入力してください。";
inline constexpr auto RULE_COLUMNS = labels({{"rule_id", "rule_id（先頭8桁）"},
                                             {"name", "名前"},
                                             {"hash16", "rule_hash（先頭16桁）"},
                                             {"mtime", "更新日時"},
                                             {"trials", "試行回数"}});
inline constexpr auto RESULT_COLUMNS =
    labels({{"started", "実行開始"}, {"hash16", "rule_hash（先頭16桁）"}, {"stem", "ファイル名"}});

// --- Helpers shared by the session's parts and the operate view -----------------

// The display labels of codes, same length and order: "はい"/"いいえ" for
// "true"/"false" of a bool column, else the category-label table's label,
// else the code itself.
std::vector<std::string> value_labels(std::string_view col, const std::vector<std::string>& codes,
                                      std::optional<std::string_view> col_type = std::nullopt);
// INDEX_COLUMN_LABEL_FMT with the column id for index columns other than
// INDEX_COLUMN; the given label for any other column.
std::string index_fallback_label(std::string_view col, std::string_view label);
// The label of a column wherever the editor shows it: a named external index
// by its registry name, else the choice's label (index_2 and later by their
// id), and the id itself for a column that is no choice.
std::string column_label(const std::vector<ordered_json>& registry, std::string_view col, const ColumnChoice* choice);

namespace detail {
// meta.name as text; "" when absent or when the document is not a mapping.
std::string meta_name(const json& doc);
// A check-box value: a text is true for "true", "1", "yes", "on" (trimmed,
// any case); any other value by its truthiness.
bool flag_on(const json& value);
// The detail of a refusal (its message when the detail is empty), then the
// identifier's hint in full-width parentheses when it has one.
std::string reject_message(const common::IdentifierError& ex);
}  // namespace detail

// --- State ------------------------------------------------------------------------

// The rule document last opened or saved (null for a new rule), its file, and
// whether the edit has changed since.
struct Current {
  json doc = nullptr;
  std::optional<std::filesystem::path> path;
  bool dirty = false;
};

struct PendingPreset {
  std::string tid;
  std::string col;
  std::optional<std::string> transform_kind;  // null for raw values
};

struct RemainState {
  RemainPhase state = RemainPhase::off;
  std::optional<std::int64_t> count;
  std::optional<std::string> hash;
};

struct RequestState {
  std::map<std::int64_t, PendingPreset> presets;
  std::int64_t preset_counter = 0;
  std::set<std::string> preset_applied;  // tables whose bands came from a preset
  RemainState remain;
  std::int64_t remain_counter = 0;
  std::optional<std::pair<std::int64_t, std::string>> remain_pending;  // token, tree hash
};

// The SHA-256 of the index CSV read last, with the size and time it had.
struct IndexDigest {
  std::string path;
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  std::string sha256;
};

struct Caches {
  // Element to the column choices available to it over the session's catalogue.
  std::map<std::string, std::vector<ColumnChoice>, std::less<>> columns;
  // Index CSV path to the direction its meta file declares.
  std::map<std::string, std::optional<std::string>> index_directions;
  IndexDigest index_csv_digest;
};

// (identifier, text) of an incomplete registry restore or a dropped path.
using IndexNotice = std::optional<std::pair<std::string, std::string>>;

// A registered index that can be used: its registry row with the direction
// and sentinel values of its meta file filled in and checked, and the
// declaration the rule compiler takes.
struct IndexDeclaration {
  json row;
  engine::IndexMeta meta;
};

// Its state is private: it changes only through the operations below (the
// page's through the edit-operation table) and is read through the snapshot
// and the readers.
class EditSession final {
 public:
  // Takes the rules folder, restores the index registry, loads the catalogue
  // and builds a new bundle; requests nothing.
  EditSession();
  EditSession(const EditSession&) = delete;
  EditSession& operator=(const EditSession&) = delete;

  // Readers, each a copy taken under the lock.
  std::filesystem::path rules_dir() const { return rules_dir_; }
  Current current() const;
  std::vector<ordered_json> index_registry() const;
  IndexNotice index_notice() const;
  // The race conditions in their plain form (the tree the compiler judges).
  json race_tree() const;
  // One text field of stages 4 and 5 (common::KeyError for an unknown one).
  std::string priority_text(std::string_view field) const;
  // The rule elements the models assemble to now.
  json assembled_elements() const;

  // Lifecycle. Each clears the dirty flag and recounts the remaining races
  // (failures of the recount swallowed). A refusal of the conversion
  // (UI_ELEMENTS_UNSUPPORTED) or of the loader propagates and changes nothing.
  bool new_rule();
  bool open_document(const json& doc, const std::optional<std::filesystem::path>& path = std::nullopt);
  bool open_path(const std::filesystem::path& path);

  // The first 16 digits of the rule hash of current().doc; null without a
  // document or when it cannot be hashed.
  std::optional<std::string> rule_hash16() const;
  // Errors of the stage-1 tree, errors of the stage-2 tree, then every issue
  // of the score and priority models.
  std::vector<Issue> ui_issues() const;
  // {ok, stage, ...}: screen issues, assembly, then compilation.
  ordered_json compile_check() const;

  // {ok true, path, rule_id, rule_hash16} or {ok false, identifier, message}.
  // A null name keeps the rule's name; any text (the empty one too) replaces it.
  ordered_json save(const std::optional<std::string>& name = std::nullopt);
  // The open rule under a new rule id and the given name (null: empty).
  ordered_json save_as(const std::optional<std::string>& name);
  std::string collision_message(const json& doc) const;

  ordered_json rules_list() const;
  ordered_json results_list() const;
  ordered_json manage_view() const;
  // {ok true, path, detached} or {ok false, identifier, message}.
  ordered_json delete_rule(const std::filesystem::path& path);

  // The screen record of the editor: both condition trees, the score tables
  // and the fields of stages 4 and 5, every word final. Changes nothing; with
  // `mask` the rule's name and hash show as MASK_TEXT when they hold a value.
  ordered_json snapshot(bool mask = false) const;
  // The stage-2 choices that may rank under their effective direction, in
  // catalogue order (offered or not).
  std::vector<ColumnChoice> rank_key_columns() const;
  // Control name to {on} for the eight gated controls of stages 4 and 5.
  ordered_json gate_states() const;

  // The choices an element offers: all of its choices minus its hidden
  // columns and the external-index columns that are not registered.
  std::vector<ColumnChoice> visible_columns(std::string_view element) const;
  // Condition rows of both trees, empty ones included.
  std::size_t condition_row_count() const;

  // The index registry. Each change clears the index notice first, also when
  // it is then refused (IndexImportError).
  ordered_json register_index(const std::string& csv_path, const std::string& name = "",
                              const std::string& direction = "",
                              const std::vector<std::string>& sentinel_values = {});
  ordered_json remove_index(const std::string& index_id = std::string(INDEX_COLUMN));
  ordered_json set_index_source(const std::optional<std::string>& path);
  std::string next_index_id() const;
  std::vector<std::string> rules_using_index(std::string_view col) const;
  std::vector<std::string> index_columns() const;
  std::optional<std::string> index_source() const;

  // Tree and score-table operations (edit_session_tree.cpp). Each refusal
  // comes before any change; a success marks the edit dirty (stage 1 also
  // recounts the remaining races), except where a method says otherwise.
  // Tree operations take the element last: "filter" or "race_cond".
  std::string f_add_condition(const std::optional<std::string>& parent_id = std::nullopt,
                              std::string_view element = ELEMENT);
  std::string f_add_group(const std::optional<std::string>& parent_id = std::nullopt,
                          std::string_view element = ELEMENT);
  bool f_remove(const std::string& nid, std::string_view element = ELEMENT);
  // Swaps a node with the sibling `delta` places away in its group; false,
  // and the edit stays as it was, when that place is outside the group.
  bool f_move(const std::string& nid, std::ptrdiff_t delta, std::string_view element = ELEMENT);
  bool f_set_column(const std::string& nid, const std::string& col, std::string_view element = ELEMENT);
  bool f_set_cmp(const std::string& nid, const std::string& cmp, std::string_view element = ELEMENT);
  bool f_set_text(const std::string& nid, const std::string& field, std::string text,
                  std::string_view element = ELEMENT);
  // The parent group's id.
  std::string f_ungroup(const std::string& nid, std::string_view element = ELEMENT);
  // The transform baked with the row's column; the four texts emptied.
  bool f_set_transform(const std::string& nid, const json& transform, std::string_view element = ELEMENT);
  // Comparison "between" and both bounds in one change.
  bool f_set_range(const std::string& nid, const std::string& cmp, std::string lo, std::string hi,
                   std::string_view element = ELEMENT);

  std::string s_add_table(const std::string& col);
  bool s_remove_table(const std::string& tid);
  bool s_switch_column(const std::string& tid, const std::string& col, bool confirm = false);
  bool s_set_transform(const std::string& tid, const json& transform, bool confirm = false);
  // False, and nothing changes, on a table without a rank transform.
  bool s_set_order(const std::string& tid, const std::string& order);
  std::string s_band_add(const std::string& tid);
  bool s_band_remove(const std::string& tid, const std::string& rid);
  // False, and the edit stays as it was, when the place is outside the table.
  bool s_band_move(const std::string& tid, const std::string& rid, std::ptrdiff_t delta);
  bool s_band_set_text(const std::string& tid, const std::string& rid, const std::string& field, std::string text);
  bool s_set_values(const std::string& tid, const std::string& rid, std::vector<std::string> values);
  bool s_set_else(const std::string& tid, std::string text);
  bool s_set_missing_zero(const std::string& tid, bool flag);
  // Null: no threshold.
  bool s_set_threshold(const std::optional<std::string>& text);
  // One field of stages 4 and 5, and the fields derived from it.
  bool p_set(const std::string& field, const json& value);

  // Background requests (edit_session_requests.cpp)

  // Attaches the callbacks the session has none of yet; attached ones stay.
  void attach_providers(Providers providers);
  // A forced recount of the remaining races; whether a request was issued.
  // Leaves the dirty flag.
  bool remain_request();
  // Takes a remaining-race answer: only for the pending token and an
  // unchanged stage-1 tree. Leaves the dirty flag.
  bool s_apply_remain(const json& token, const json& count = nullptr);
  // Takes a preset answer: only for the pending token, the same table,
  // column and transform kind, and a table still without rows. Marks the edit
  // dirty when taken; an empty band list is a cancellation.
  bool s_apply_preset(const std::string& tid, const json& token, const json& bands, const json& else_points = nullptr);
  // Opens the per-value statistics popup on a stage-2 row: {ok, state
  // "computing" or "unavailable", payload}. UI_BAD_FIELD for a row that may
  // not have it. `span` is [first date, last date] of the race-date range.
  // `training` is the workout parameters in force. A token that is no
  // integer gets no request: the call fails as when no source takes one.
  ordered_json factor_request(const std::string& nid, const json& token, const json& span,
                              const json& others = nullptr, const engine::TrainingParams& training = {},
                              const json& pick = nullptr);
  // The column and transform of a stage-2 condition row now; none for a
  // node that is no condition row of the filter.
  struct FilterRowColumn {
    std::string col;
    json transform;
  };
  std::optional<FilterRowColumn> filter_row_column(const std::string& nid) const;

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;
  // The session lock; recursive, so an operation may call another.
  Lock hold() const { return Lock(mutex_); }

  // The tree of race_cond or filter; UI_BAD_ELEMENT for any other element.
  ConditionTree& _tree(std::string_view element = ELEMENT);
  // The mark of an edit: dirty, and for race_cond a remaining-race count.
  bool _touch(std::optional<std::string_view> element = std::nullopt);

  // The z-score direction of a column: an index's declared one, else the
  // direction table's default; null for the empty column.
  std::optional<std::string> _zscore_direction(std::string_view col) const;
  // A bare z-score transform on a smaller-better column flipped; anything else as given.
  json _bake_transform(std::string_view col, const json& transform) const;

  // The column choices of an element over meta_ (cached).
  const std::vector<ColumnChoice>& columns_for(std::string_view element) const;

  // The direction an external-index column declares: its registry row's,
  // else its meta file's (read once per path); null when unregistered or
  // undeclared.
  std::optional<std::string> _index_direction(std::string_view col) const;
  // The default rank order of a column ("asc", "desc"), null when none.
  std::optional<std::string> _default_order(std::string_view col) const;
  // Whether the per-value statistics popup may open on a stage-2 row.
  bool _factor_ok(const builder_core::CondRow& row) const;
  // Empty trees over every choice of their element, no score table, default priority.
  RuleModels new_bundle();
  // meta_ loaded again with the registry's rows; the caches emptied.
  void reload_meta();

  // Index registry hooks (edit_session_index.cpp).
  void restore_index_registry();
  std::vector<engine::ColumnMetaMapping> index_meta_rows() const;
  // Registered with a CSV file that exists.
  bool _index_usable(std::string_view col) const;
  // The declaration of a usable index; none when it is not usable or its
  // declarations are refused.
  std::optional<IndexDeclaration> index_declaration(std::string_view col) const;
  // The declarations of every usable registered index.
  engine::CompileContext compile_context() const;
  // Stores a changed registry and puts it in place with its catalogue; the
  // answer of every registry change.
  ordered_json store_index_registry(index_intake::Registry registry, IndexNotice notice);

  // The remaining-race trigger (edit_session_requests.cpp).
  void remain_trigger(bool forced);
  // The same, for new and open: every failure swallowed.
  void remain_recount_quietly() noexcept;
  // The stage-1 tree hash; null while the tree has an error.
  std::optional<std::string> _race_hash() const;
  // The initial preset of a table after it was added or its column or
  // transform changed; the table's applied mark is cleared first.
  void preset_initial(const std::string& tid);
  // A removed table's pending preset requests and applied mark.
  void preset_drop(const std::string& tid);
  // Every preset request and mark, for new models whose table ids start again.
  void drop_presets();
  // The judgement of the other stage-2 conditions for a popup on `nid`:
  // what the request carries, what its key names (the judging rule's
  // canonical filter), and the declared index files the conditions read.
  struct OthersJudgement {
    FactorOthers others;
    std::optional<std::string> filter_json;
    std::vector<IndexDeclaration> index_rows;
  };
  OthersJudgement _judge_others(const std::string& nid, const json& others) const;
  // [id, csv_path, direction, name, [size, mtime_ns, sha256] or null] per index row.
  json _index_identity(const json& index_rows) const;

  // The snapshot, one section per stage (edit_session_snapshot.cpp).

  // The label of a column wherever the snapshot shows it.
  std::string label_of(std::string_view col, const ColumnChoice* choice) const;
  // A tree section: root operator, nodes, offered columns and the summary.
  ordered_json tree_section(const ConditionTree& tree) const;
  // One node record of a tree section, with the issues attached to it.
  ordered_json node_record(const ConditionTree& tree, const std::string& nid, const std::vector<Issue>& issues) const;
  // Stage 3: the tables, the threshold, the issues and the columns a new table may take.
  ordered_json score_section() const;
  ordered_json table_record(const rule_models::ScoreTableEntry& entry,
                            const std::vector<ColumnChoice>& score_choices) const;
  // Stages 4 and 5: the fields with what they need to be shown.
  ordered_json priority_section() const;
  // The vocabulary of stages 4 and 5.
  ordered_json priority_vocab() const;
  // The direction label of a key of kind column, null for any other key.
  ordered_json direction_chip(const char* kind, const char* col, const char* invert, const char* direction) const;

  // Merges the trial ledger with the disk copy and saves through the rule
  // file store, all under the rule-file lock; `current` changes on success
  // only. A folder that does not take the file is refused (SAVE_FAILED).
  ordered_json write_document(json doc);
  ordered_json store_document(json doc);

  const std::filesystem::path rules_dir_;
  std::vector<ordered_json> index_registry_;
  IndexNotice index_notice_;
  engine::ColumnMeta meta_;
  mutable Caches caches_;
  RuleModels bundle_;
  Current current_;
  Providers providers_;
  RequestState requests_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace trv::screens::edit_session
