// trv_rulectl: examine rules from the shell.
//
//   trv_rulectl canon FILE       canonical elements (one line of canonical JSON)
//   trv_rulectl hash FILE        rule hash
//   trv_rulectl compile FILE     the compiled rule, or the first refusal
//   trv_rulectl check-file FILE  load a rule file through the store
//
// FILE holds a rule's elements, or a rule document with "elements" (and
// "rule_format", which compile checks); it must be a regular file (a
// device or FIFO is refused before any read). Refusals go to standard error
// as "[IDENTIFIER] detail" with exit code 1; a wrong command line, checked
// before the file is touched, exits with 2.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "engine/rules/rule_compiler.hpp"
#include "engine/rules/rule_elements.hpp"
#include "engine/rules/rule_store.hpp"
#include "engine/base/value_text.hpp"

namespace {

using trv::common::json;

int usage() {
  std::cerr << "usage: trv_rulectl {canon|hash|compile|check-file} FILE\n";
  return 2;
}

bool is_document(const json& value) { return value.is_object() && value.contains("elements"); }

json elements_of(const json& value) { return is_document(value) ? value["elements"] : value; }

json compiled_json(const trv::engine::CompiledRule& c) {
  const auto& refs = c.referenced_columns;
  return {{"canonical_elements", c.canonical_elements},
          {"rule_hash", c.rule_hash},
          {"column_meta_version", c.column_meta_version},
          {"t_asof", c.t_asof},
          {"referenced_columns",
           {{"race_cond", refs.race_cond}, {"filter", refs.filter}, {"score", refs.score}, {"rank_key", refs.rank_key}}},
          {"index_meta_digest", c.index_meta_digest ? json(*c.index_meta_digest) : json(nullptr)}};
}

bool known(std::string_view command) {
  for (std::string_view c : {"canon", "hash", "compile", "check-file"})
    if (c == command) return true;
  return false;
}

int run(std::string_view command, const std::filesystem::path& file) {
  const std::string bytes = trv::common::read_file(file, trv::common::read_cap::rule_file);
  if (command == "check-file") {
    const json doc = trv::engine::load_rule(file);
    std::cout << "ok " << trv::engine::rule_hash_of_document(doc) << " " << trv::engine::plain(doc["rule_id"])
              << "\n";
    return 0;
  }
  const json input = trv::common::parse_json(bytes);
  if (command == "canon") {
    std::cout << trv::common::canonical_json(trv::engine::canonicalize_elements(elements_of(input))) << "\n";
  } else if (command == "hash") {
    std::cout << trv::engine::rule_hash_of(trv::engine::canonicalize_elements(elements_of(input))) << "\n";
  } else {
    const json rule = is_document(input) ? input : json{{"rule_format", trv::engine::RULE_FORMAT}, {"elements", input}};
    std::cout << trv::common::indented_json(compiled_json(trv::engine::compile_rule(rule)), 1, true) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !known(argv[1])) return usage();
  try {
    return run(argv[1], argv[2]);
  } catch (const trv::common::IdentifierError& e) {
    std::cerr << "[" << e.identifier() << "] " << trv::common::escape_text(e.detail()) << "\n";
  } catch (const trv::common::Error& e) {
    std::cerr << e.kind() << ": " << trv::common::escape_text(e.what()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "error: " << trv::common::escape_text(e.what()) << "\n";
  }
  return 1;
}
