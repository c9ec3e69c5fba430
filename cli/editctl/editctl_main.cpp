// trv_editctl: feed one editing session a list of operations from the shell.
//
//   trv_editctl FILE     FILE (or "-" for standard input) holds a JSON list
//
// Each item is {"op": NAME, "args": {...}}: an operation of the rule editor
// page by its page name, or one of the session's own calls "new", "compile",
// "save" {name}, "save_as" {name} and "open_path" {path}. The session works
// over the data folder the application uses (TRV_GUI_WORKDIR). Every answer
// is printed as one JSON object a line, in the page's result shapes with the
// fresh snapshot; an unexpected failure is folded into {ok false, kind,
// detail} and the next item runs. A list that cannot be read exits with 2.

#include <iostream>
#include <optional>
#include <iterator>
#include <string>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "screens/editor/edit_ops.hpp"
#include "screens/editor/edit_session.hpp"
#include "screens/shared/op_table.hpp"
#include "screens/shared/refusal.hpp"

namespace {

using trv::common::json;
using trv::common::ordered_json;
using trv::screens::edit_session::EditSession;
namespace edit_ops = trv::screens::edit_ops;

namespace op_table = trv::screens::op_table;
using op_table::Args;

const json& arg(const json& item, const char* key) {
  static const json null = nullptr;
  return item.is_object() && item.contains(key) ? item[key] : null;
}

std::optional<std::string> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

ordered_json with_snapshot(ordered_json answer, const EditSession& session) {
  answer["snapshot"] = session.snapshot();
  return answer;
}

// The session's own calls beside the page's edit operations, each answering
// with the fresh snapshot.
const op_table::Table<EditSession, ordered_json>& session_calls() {
  static const ordered_json done = {{"ok", true}};
  static const op_table::Table<EditSession, ordered_json> table{
      op_table::Gaps::fill,
      {
          {"new", {},
           [](EditSession& s, const Args&) {
             s.new_rule();
             return with_snapshot(done, s);
           }},
          {"compile", {}, [](EditSession& s, const Args&) { return with_snapshot(s.compile_check(), s); }},
          {"save", {{"name", nullptr}},
           [](EditSession& s, const Args& a) { return with_snapshot(s.save(optional_text(a.value("name"))), s); }},
          {"save_as", {{"name", nullptr}},
           [](EditSession& s, const Args& a) { return with_snapshot(s.save_as(optional_text(a.value("name"))), s); }},
          {"open_path", {{"path", op_table::Shape::text}},
           [](EditSession& s, const Args& a) {
             s.open_path(a.value("path").get<std::string>());
             return with_snapshot(done, s);
           }},
      }};
  return table;
}

// The answer of one item; refusals in the page's shape, other failures propagate.
ordered_json answer(EditSession& session, const json& op, const json& args) {
  const auto& calls = session_calls();
  const auto* row = op.is_string() ? calls.find(op.get_ref<const std::string&>()) : nullptr;
  if (row == nullptr) return edit_ops::edit_op(session, op, args);
  const Args read = calls.read(*row, args);
  if (read.refused()) return edit_ops::bad_args(row->name, read);
  try {
    return row->handler(session, read);
  } catch (const trv::common::IdentifierError& refused) {
    return with_snapshot(trv::screens::Refusal(refused.identifier(), refused.what()).with_hint(), session);
  }
}

ordered_json folded(const std::exception& failure) {
  const auto* error = dynamic_cast<const trv::common::Error*>(&failure);
  return {{"ok", false}, {"kind", error != nullptr ? error->kind() : "exception"}, {"detail", failure.what()}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trv_editctl FILE|-\n";
    return 2;
  }
  json items;
  try {
    const std::string source = argv[1];
    const std::string text = source == "-" ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                                           : trv::common::read_file(source, trv::common::read_cap::rule_file);
    items = trv::common::parse_json(text);
    if (!items.is_array()) throw trv::common::ValueError("the operations must be a JSON list");
  } catch (const std::exception& e) {
    std::cerr << "trv_editctl: " << e.what() << "\n";
    return 2;
  }
  try {
    EditSession session;
    for (const json& item : items) {
      ordered_json out;
      try {
        out = answer(session, arg(item, "op"), arg(item, "args"));
      } catch (const std::exception& e) {
        out = folded(e);
      }
      std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "trv_editctl: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
