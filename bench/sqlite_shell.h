#pragma once
// The sqlite3 shell as a same-run reference: its own timer (`.timer on`) over
// the statements a benchmark's subject runs, on the same database file, with
// the same bound values (`.parameter set`). Process start is not counted.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarvo::bench {

struct ShellStatement {
  std::string sql;
  std::vector<std::string> parameters;  // SQL literals for ?1, ?2, ...
};

// The median over `repeats` runs of the summed real time, in milliseconds, of
// the statements run one after the other; -1 when the shell fails.
inline double sqlite3_shell_ms(const std::filesystem::path& database, const std::vector<ShellStatement>& statements,
                               int repeats = 9) {
  const auto script = std::filesystem::temp_directory_path() / fmt::format("zarvo-shell-{}.sql", ::getpid());
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (int r = 0; r < repeats; ++r) {
      for (const auto& s : statements) {
        out << ".parameter clear\n";
        for (std::size_t i = 0; i < s.parameters.size(); ++i) {
          out << fmt::format(".parameter set ?{} {}\n", i + 1, s.parameters[i]);
        }
        out << s.sql << ";\n";
      }
    }
  }
  FILE* pipe = popen(fmt::format("sqlite3 -readonly '{}' < '{}' 2>&1", database.string(), script.string()).c_str(), "r");
  if (!pipe) return -1;
  std::vector<double> times;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) times.push_back(real * 1000);
  }
  const int status = pclose(pipe);
  std::filesystem::remove(script);
  if (status != 0 || times.size() != statements.size() * static_cast<std::size_t>(repeats)) return -1;
  std::vector<double> sums;
  for (std::size_t at = 0; at < times.size(); at += statements.size()) {
    double sum = 0;
    for (std::size_t i = 0; i < statements.size(); ++i) sum += times[at + i];
    sums.push_back(sum);
  }
  std::sort(sums.begin(), sums.end());
  return sums[sums.size() / 2];
}

}  // namespace zarvo::bench
