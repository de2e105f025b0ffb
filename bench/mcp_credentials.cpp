// The OAuth credential file with 100 servers: a load and a save each read
// the master key from the secret store and the whole file, and a save
// rewrites it. Run with ZARVO_SECRET_BACKEND=file (the default here) or,
// with ZARVO_BENCH_KEYRING=1 inside scripts/with-keyring.sh, on gnome-keyring.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/credential_store.h"
#include "mcp/secret_store.h"

namespace {

using namespace zarvo;

void setup_once() {
  static bool done = [] {
    auto dir = std::filesystem::temp_directory_path() / "zarvo-bench-credentials";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    if (!std::getenv("ZARVO_BENCH_KEYRING")) {
      ::setenv("ZARVO_SECRET_BACKEND", "file", 1);
      ::setenv("ZARVO_SECRET_PASSPHRASE", "bench passphrase", 1);  // one scrypt derivation, then cached
    }
    mcp::SecretStore::configure_from_environment();
    for (int i = 0; i < 100; ++i) {
      mcp::StoredCredentials record{"client-" + std::to_string(i),
                                    mcp::OAuthToken{std::string(800, 'a'), std::string(200, 'r'), 3600, "Bearer",
                                                    "read write"}};
      if (!mcp::save_oauth_credentials("server-" + std::to_string(i), record)) std::abort();
    }
    return true;
  }();
  (void)done;
}

void BM_LoadOneOf100(benchmark::State& state) {
  setup_once();
  int i = 0;
  for (auto _ : state) {
    auto record = mcp::load_oauth_credentials("server-" + std::to_string(i++ % 100));
    if (!record || !*record) state.SkipWithError("load failed");
  }
  state.SetLabel(std::string(mcp::SecretStore::instance().backend_name()));
}
BENCHMARK(BM_LoadOneOf100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveOneOf100(benchmark::State& state) {
  setup_once();
  int i = 0;
  for (auto _ : state) {
    mcp::StoredCredentials record{"client", mcp::OAuthToken{"fresh-token", "refresh", 3600, "Bearer", std::nullopt}};
    if (!mcp::save_oauth_credentials("server-" + std::to_string(i++ % 100), record)) state.SkipWithError("save failed");
  }
  state.SetLabel(std::string(mcp::SecretStore::instance().backend_name()));
}
BENCHMARK(BM_SaveOneOf100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
