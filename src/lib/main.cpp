#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/app_run.h"

int main(int argc, char** argv) {
  zarvo::lib::RunOptions options;
  bool asked_headless = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      asked_headless = true;
      continue;
    }
    options.args.push_back(std::move(arg));
  }
  options.headless = zarvo::lib::choose_headless(asked_headless);
  int code = zarvo::lib::app_run(options);
  // Worker lanes and long tasks may still be running; the state they need is
  // on disk, so leave without waiting for them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
