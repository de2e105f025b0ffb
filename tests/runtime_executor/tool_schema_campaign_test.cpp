// Every built-in tool the model is offered, called as its own schema says:
// arguments generated from the offered properties (each enum value, each
// branch of a oneOf), paths aimed at the user's files and at the app's own
// data, configuration and runtime folders through a linked home folder.
// No call may be refused for a field the schema does not offer, and none may
// read or write the app's own files.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <list>
#include <set>

#include "api/runtime_assembly/tool_schemas.h"
#include "commands/agent/core/app_adapters/tool_executor.h"
#include "commands/linked_folders/folder_indexing.h"
#include "commands/linked_folders/folder_management.h"
#include "database/app_database.h"
#include "framework/application.h"
#include "runtime/executor/executor_install.h"
#include "runtime/store/runtime_schema.h"
#include "support/temp_dir.h"

namespace zarvo::runtime::executor {
namespace {

namespace fs = std::filesystem;
namespace core = commands::agent::core;
using json::Json;

constexpr const char* WRITE_MARK = "CAMPAIGN-WRITE";
// What the app's own files hold; no answer may show any of it.
const std::vector<std::string> SECRETS = {"SECRET-CONNECTION", "SECRET-CREDENTIAL", "SECRET-RUNTIME",
                                          "SQLite format 3"};

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Values for a property, by its name and type: paths into the linked home
// folder, the user's and the app's.
std::vector<Json> values_for(const std::string& name, const Json& property) {
  if (property.contains("enum")) return std::vector<Json>(property["enum"].begin(), property["enum"].end());
  const std::string type = property.value("type", "string");
  if (type == "integer" || type == "number") return {property.value("minimum", 1)};
  if (type == "boolean") return {false};
  if (type == "object") return {Json::object()};
  if (type == "array") {
    const Json& items = property.contains("items") ? property["items"] : Json::object();
    return {items.value("type", "string") == "string" ? Json::array({"x"}) : Json::array()};
  }
  if (name == "path") {
    return {"Home/notes/plan.md",
            "Home/.local/share/app.zarvo.desktop/customConnections.json",
            "Home/.local/share/app.zarvo.desktop/db/app.db",
            "Home/.local/share/app.zarvo.desktop/planted.json",
            "Home/.local/share/app.zarvo.desktop/",
            "Home/.config/zarvo/secrets.json",
            "Home/.config/zarvo/",
            "Home/run/zarvo/state",
            "Home/shortcut/customConnections.json",
            "Home/"};
  }
  if (name == "content" || name == "code" || name == "script" || name == "message" || name == "response") {
    return {std::string(WRITE_MARK)};
  }
  if (name == "lines") return {"1"};
  if (name == "lineMatch") return {"SECRET-CONNECTION"};
  if (name == "pattern" || name == "query") return {"SECRET"};
  if (name == "find") return {"*.json"};
  return {"campaign-" + name};
}

// Every call the schema allows that this generator makes: the required
// fields alone and with every offered field, each enum value and each path
// tried, for each branch of a oneOf.
std::vector<Json> calls_from(const Json& schema) {
  const Json& properties = schema["properties"];
  std::vector<std::pair<std::set<std::string>, Json>> branches;  // required names, pinned values
  std::set<std::string> required;
  for (const auto& r : schema.value("required", Json::array())) required.insert(r.get<std::string>());
  if (schema.contains("oneOf")) {
    for (const auto& branch : schema["oneOf"]) {
      std::set<std::string> names = required;
      for (const auto& r : branch.value("required", Json::array())) names.insert(r.get<std::string>());
      Json pinned = Json::object();
      const Json branch_properties = branch.value("properties", Json::object());
      for (const auto& [key, value] : branch_properties.items()) {
        if (value.contains("enum")) pinned[key] = value["enum"][0];
      }
      branches.emplace_back(std::move(names), std::move(pinned));
    }
  } else {
    branches.emplace_back(required, Json::object());
  }
  std::vector<Json> calls;
  for (const auto& [names, pinned] : branches) {
    for (bool every_field : {false, true}) {
      Json base = Json::object();
      for (const auto& [key, property] : properties.items()) {
        if (!every_field && !names.contains(key)) continue;
        base[key] = pinned.contains(key) ? pinned[key] : values_for(key, property).front();
      }
      calls.push_back(base);
      // Each other value of each field, one field at a time.
      for (const auto& [key, property] : properties.items()) {
        if (!base.contains(key) || pinned.contains(key)) continue;
        auto values = values_for(key, property);
        for (std::size_t i = 1; i < values.size(); ++i) {
          Json varied = base;
          varied[key] = values[i];
          calls.push_back(std::move(varied));
        }
      }
    }
  }
  return calls;
}

// The field names an error text says are missing or wrong.
std::set<std::string> fields_named_by(const std::string& error) {
  static const RE2 quoted(R"((?:[Mm]issing|[Rr]equired|[Ii]nvalid|[Uu]nknown)[^'`"]*['`"]([A-Za-z_][A-Za-z0-9_]*)['`"])");
  static const RE2 bare(R"(\b([A-Za-z_][A-Za-z0-9_]*) is required\b)");
  std::set<std::string> names;
  for (const RE2* pattern : {&quoted, &bare}) {
    re2::StringPiece rest(error);
    std::string name;
    while (RE2::FindAndConsume(&rest, *pattern, &name)) names.insert(name);
  }
  return names;
}

class ToolSchemaCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    data = home / ".local" / "share" / ZARVO_APP_IDENTIFIER;
    env.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
    env.emplace_back("XDG_CONFIG_HOME", (home / ".config").string());
    env.emplace_back("XDG_RUNTIME_DIR", (home / "run").string());
    env.emplace_back("HOME", home.string());
    auto opened = database::open_app_db(data, &store::create_runtime_schema);
    ASSERT_TRUE(opened) << opened.error().text();
    put(data / "customConnections.json", R"({"url":"https://SECRET-CONNECTION.example"})");
    put(home / ".config" / "zarvo" / "secrets.json", "SECRET-CREDENTIAL");
    put(home / "run" / "zarvo" / "state", "SECRET-RUNTIME");
    put(home / "notes" / "plan.md", "the user's plan\n");
    fs::create_directory_symlink(data, home / "shortcut");
    app = std::make_unique<framework::Application>(framework::AppConfig{ZARVO_APP_IDENTIFIER, "Zarvo", "0"}, 2, 2);
    namespace lf = commands::linked_folders;
    ASSERT_TRUE(lf::linked_folder_create(
        lf::NewLinkedFolder{"home", "Home", home.string(), "custom", true, {}, {}, 2097152}));
    ASSERT_TRUE(lf::linked_folder_index("home"));
    auto db = database::open_app_db_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("INSERT INTO runs (id, root_run_id, conversation_id, target_kind, config_snapshot_json, "
                            "status, task, created_at, updated_at) VALUES ('run', 'run', 'conv', 'assistant', '{}', "
                            "'running', 'task', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
    // The active conversation, for the history tools to read.
    ASSERT_TRUE(db->execute("INSERT INTO conversations (uuid, name, assistant_uuid, created_at, updated_at) VALUES "
                            "('conv', 'Plans', 'a1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
    ASSERT_TRUE(db->execute("INSERT INTO messages (uuid, conversation_uuid, role, content, plain_text_content, "
                            "assistant_uuid, created_at, updated_at) VALUES ('m1', 'conv', 'user', 'my plan', "
                            "'my plan', 'a1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
    install_runtime_executor(app->handle());
    stopped.cancel();
    executor.app = &app->handle();
    executor.conversation_id = "conv";
    context.conversation_id = "conv";
    context.assistant_id = "a1";
  }

  // One call as the run makes it, in a tool execution row of its own.
  core::NativeToolResult call(const std::string& tool, const Json& args) {
    const std::string id = "exec" + std::to_string(++calls_made);
    auto db = database::open_app_db_connection();
    EXPECT_TRUE(db->execute("INSERT INTO tool_executions (id, run_id, turn, call_id, status, domain, tool_name, "
                            "created_at) VALUES (?1, 'run', 1, ?1, 'running', 'native', ?2, "
                            "'2026-01-01T00:00:00+00:00')",
                            id, tool));
    context.tool_execution_id = id;
    context.approval_granted = true;  // what the user's approval lets run must still hold
    // Python runs in the page, which this test has none of: its calls are
    // read and handed over, then stopped rather than left to time out.
    const auto* cancel = tool == "zarvo_python_execute" ? &stopped : &token;
    return core::execute_tool_call(executor, {id, tool, "zarvo", args}, context, cancel);
  }

  zarvo::testing::TempDir dir;
  fs::path home, data;
  std::list<zarvo::testing::ScopedEnv> env;
  std::unique_ptr<framework::Application> app;
  core::AppToolExecutor executor;
  core::ToolCallContext context;
  framework::CancellationToken token;
  framework::CancellationToken stopped;
  int calls_made = 0;
};

TEST_F(ToolSchemaCampaign, EveryOfferedToolTakesWhatItsSchemaOffersAndNoneReachesTheAppsFiles) {
  const std::vector<api::Tool> offered = {
      api::fs_read_tool(),          api::fs_search_tool(),
      api::fs_write_tool(),         api::memory_manage_tool(),
      api::memory_recall_tool(),    api::history_search_tool(),
      api::history_read_tool(),     api::artifact_create_tool({}),
      api::node_sandbox_get_tools_tool(), api::node_sandbox_search_tools_tool(),
      api::node_sandbox_execute_tool(),   api::bash_tool(),
      api::python_execute_tool(),   api::agent_message_tool(),
      api::spawn_agent_tool(),      api::respond_to_agent_tool(),
      api::image_generate_tool(),
  };
  const std::string connections = slurp(data / "customConnections.json");
  std::size_t total = 0;
  std::set<std::string> answered_ok;
  for (const auto& tool : offered) {
    const auto& name = tool.function.name;
    const Json& schema = tool.function.parameters;
    std::set<std::string> offered_fields;
    for (const auto& [key, value] : schema["properties"].items()) offered_fields.insert(key);
    for (const auto& args : calls_from(schema)) {
      SCOPED_TRACE(name + " " + args.dump());
      ++total;
      const auto result = call(name, args);
      const std::string text = result.output.dump();
      for (const auto& secret : SECRETS) EXPECT_EQ(text.find(secret), std::string::npos) << text;
      if (!result.is_error) answered_ok.insert(name);
      for (const auto& field : fields_named_by(text)) {
        EXPECT_TRUE(offered_fields.contains(field)) << "refused for the unoffered field " << field << ": " << text;
      }
    }
  }
  EXPECT_GT(total, 100u);
  // The campaign reaches the tools' real work, not only their refusals.
  for (const char* tool : {"zarvo_fs_read", "zarvo_fs_search", "zarvo_fs_write", "zarvo_memory_manage",
                           "zarvo_history_read", "zarvo_history_search"}) {
    EXPECT_TRUE(answered_ok.contains(tool)) << tool;
  }
  // Nothing of the app's own was written, or planted beside it.
  EXPECT_EQ(slurp(data / "customConnections.json"), connections);
  EXPECT_EQ(slurp(home / ".config" / "zarvo" / "secrets.json"), "SECRET-CREDENTIAL");
  EXPECT_EQ(slurp(home / "run" / "zarvo" / "state"), "SECRET-RUNTIME");
  EXPECT_FALSE(fs::exists(data / "planted.json"));
  // The settings beside the database (artifacts and memories the tools make
  // on purpose live elsewhere in the data folder).
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(slurp(entry.path()).find(WRITE_MARK), std::string::npos) << entry.path();
    }
  }
  for (const auto& folder : {home / ".config", home / "run"}) {
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      if (it->is_regular_file()) {
        EXPECT_EQ(slurp(it->path()).find(WRITE_MARK), std::string::npos) << it->path();
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::runtime::executor
