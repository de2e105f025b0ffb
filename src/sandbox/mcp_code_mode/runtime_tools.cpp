/*
 * Sorts each requested tool name that is not blank into resolved, ambiguous or missing. The four
 * names of each tool are normalised once up front, then a requested name is compared with them one
 * kind at a time. A name that leads to a tool already resolved is the one case that adds to none
 * of the three lists.
 */
#include "sandbox/mcp_code_mode/runtime_tools.h"

#include <set>

#include "util/text.h"

namespace zarvo::sandbox {

namespace ai = commands::ai;

namespace {

std::string normalize(std::string_view text) { return util::to_lower_unicode(util::trim_unicode(text)); }

}  // namespace

ai::McpCodeModeBindingResolution resolve_code_mode_bindings(const ai::McpCodeModeCatalog& catalog,
                                                            const std::vector<std::string>& requested_names) {
  ai::McpCodeModeBindingResolution out;
  const auto& tools = catalog.tools;
  struct Normalized {
    std::string runtime_name, binding, remote_name, member;
  };
  // Entry i belongs to tools[i], so the index of a hit serves both vectors.
  std::vector<Normalized> keys;
  keys.reserve(tools.size());
  for (const auto& t : tools) {
    keys.push_back({normalize(t.runtime_name), normalize(t.binding), normalize(t.remote_name), normalize(t.member)});
  }
  using Kind = ai::McpCodeModeToolMatchKind;
  // The order is the precedence: a name that equals one tool's binding and another tool's member
  // resolves to the binding.
  const std::pair<Kind, std::string Normalized::*> matchers[] = {
      {Kind::RuntimeName, &Normalized::runtime_name},
      {Kind::Binding, &Normalized::binding},
      {Kind::RemoteName, &Normalized::remote_name},
      {Kind::Member, &Normalized::member},
  };
  std::set<std::string> resolved_runtime_names;
  for (const auto& requested : requested_names) {
    const std::string name = normalize(requested);
    if (name.empty()) continue;
    bool matched = false;
    for (const auto& [kind, member] : matchers) {
      std::vector<std::size_t> hits;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].*member == name) hits.push_back(i);
      }
      if (hits.empty()) continue;
      matched = true;
      if (hits.size() == 1) {
        const auto& binding = tools[hits.front()];
        // A second name for a tool already resolved adds nothing.
        if (resolved_runtime_names.insert(binding.runtime_name).second) {
          out.resolved.push_back({requested, binding, kind});
        }
      } else {
        ai::McpCodeModeAmbiguousBinding ambiguous{kind, {}, requested};
        for (auto i : hits) ambiguous.matches.push_back({tools[i].binding, tools[i].executable, tools[i].title});
        out.ambiguous.push_back(std::move(ambiguous));
      }
      // The search stops here even when the hits were ambiguous; a later kind is not used to break
      // the tie.
      break;
    }
    if (!matched) out.missing.push_back(requested);
  }
  return out;
}

}  // namespace zarvo::sandbox
