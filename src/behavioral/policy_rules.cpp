// The policy-rules reader of the coverage rule: the identifiers of the policy rules file's rules.

#include <string>
#include <vector>

#include "behavioral/internal.h"
#include "json/value.h"
#include "platform/fs.h"

namespace telmir::behavioral {

std::vector<std::string> policy_rule_identifiers(const std::string& path) {
  std::vector<std::string> ids;
  Result<std::string> text = platform::read_file(path);
  if (!text) return ids;
  Result<json::Record> doc = json::parse(*text);
  if (!doc) return ids;
  const json::Value* rules = (*doc)->root().find("rules");
  if (rules == nullptr) return ids;
  for (const json::Value& rule : rules->items()) {
    const json::Value* id = rule.find("id");
    if (id == nullptr) id = rule.find("name");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) continue;
    ids.emplace_back(id->as_string());
  }
  return ids;
}

}  // namespace telmir::behavioral
