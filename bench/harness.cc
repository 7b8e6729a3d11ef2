// bench-harness: runs several commands in alternating rounds and reports,
// per command, the median wall time, CPU time (user + system) and peak
// resident set size of its runs.
//
//   bench-harness -n RUNS [-w WARMUP] [-r RAWFILE]
//     --cmd NAME [--unlink PATH] [--write PATH TEXT] [--expect TEXT] -- ARGV...
//     [--cmd ...]
//     [--sum NAME A B] [--ratio A B]
//
// Every round runs each command once; the starting command rotates from one
// round to the next, so no command always follows the same other one. Before
// a run, --unlink removes a file and --write (re)creates one with mode 0600;
// both are outside the timed part. A run is timed from just before the
// process is spawned until wait4() has reaped it; CPU time and peak RSS are
// the ones wait4() reports for it (its children included). Standard output
// and error go to memory files: a run fails the whole benchmark when it
// exits non-zero, writes anything on standard error, or its output lacks
// the --expect text. --sum adds a derived row whose run i is A's run i plus
// B's run i of the same round (wall and CPU added, peak RSS the larger).
// --ratio prints, for wall, CPU and peak RSS, the median over the rounds of
// A's run divided by B's run of the same round: a paired figure that drifts
// less than a ratio of medians when the machine's load changes during the
// benchmark. A and B may name --sum rows.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_ms;
  double user_ms;
  double sys_ms;
  long maxrss_kb;
};

struct Command {
  std::string name;
  std::vector<std::string> unlink_paths;
  std::vector<std::pair<std::string, std::string>> writes;
  std::string expect;
  std::vector<std::string> argv;
  std::vector<Sample> samples;
  int out_fd = -1;
  int err_fd = -1;
};

struct Sum {
  std::string name;
  std::string a;
  std::string b;
};

struct Ratio {
  std::string a;
  std::string b;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench-harness: %s\n", what.c_str());
  std::exit(1);
}

double Ms(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string ReadBack(int fd) {
  std::string text;
  char buf[4096];
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void Reset(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    Die(std::string("cannot reset a memory file: ") + std::strerror(errno));
  }
}

void Prepare(const Command& c) {
  for (const auto& path : c.unlink_paths) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      Die("cannot remove " + path + ": " + std::strerror(errno));
    }
  }
  for (const auto& [path, text] : c.writes) {
    int fd = open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) !=
                      static_cast<ssize_t>(text.size()) ||
        fchmod(fd, 0600) != 0 || close(fd) != 0) {
      Die("cannot write " + path + ": " + std::strerror(errno));
    }
  }
}

Sample RunOnce(Command& c) {
  Prepare(c);
  Reset(c.out_fd);
  Reset(c.err_fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, c.out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, c.err_fd, 2);
  std::vector<char*> argv;
  for (auto& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  const double start = NowMs();
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  if (rc != 0) Die("cannot start " + c.argv[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) Die(std::string("wait4: ") + std::strerror(errno));
  }
  const double end = NowMs();
  posix_spawn_file_actions_destroy(&actions);

  const std::string out = ReadBack(c.out_fd);
  const std::string err = ReadBack(c.err_fd);
  const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited_ok || !err.empty() ||
      (!c.expect.empty() && out.find(c.expect) == std::string::npos)) {
    std::fprintf(stderr,
                 "bench-harness: run of %s failed (status %d)\n"
                 "--- standard output:\n%s\n--- standard error:\n%s\n",
                 c.name.c_str(), status, out.c_str(), err.c_str());
    std::exit(1);
  }
  return Sample{end - start, Ms(ru.ru_utime), Ms(ru.ru_stime), ru.ru_maxrss};
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Linear interpolation between closest ranks; q = 0.5 gives the median.
  const double pos = q * (v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

void Report(const std::string& name, const std::vector<Sample>& s) {
  std::vector<double> wall, cpu, user, sys, rss;
  for (const auto& x : s) {
    wall.push_back(x.wall_ms);
    cpu.push_back(x.user_ms + x.sys_ms);
    user.push_back(x.user_ms);
    sys.push_back(x.sys_ms);
    rss.push_back(static_cast<double>(x.maxrss_kb));
  }
  std::printf("%s\t%zu\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.0f\n",
              name.c_str(), s.size(), Quantile(wall, 0.5),
              Quantile(wall, 0.25), Quantile(wall, 0.75), Quantile(cpu, 0.5),
              Quantile(user, 0.5), Quantile(sys, 0.5), Quantile(rss, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  int warmup = 3;
  std::string raw_path;
  std::vector<Command> commands;
  std::vector<Sum> sums;
  std::vector<Ratio> ratios;

  int i = 1;
  auto need = [&](int n) {
    if (i + n >= argc) Die(std::string("missing value after ") + argv[i]);
  };
  while (i < argc) {
    std::string a = argv[i];
    if (a == "-n") {
      need(1);
      runs = std::atoi(argv[++i]);
      ++i;
    } else if (a == "-w") {
      need(1);
      warmup = std::atoi(argv[++i]);
      ++i;
    } else if (a == "-r") {
      need(1);
      raw_path = argv[++i];
      ++i;
    } else if (a == "--sum") {
      need(3);
      sums.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 4;
    } else if (a == "--ratio") {
      need(2);
      ratios.push_back({argv[i + 1], argv[i + 2]});
      i += 3;
    } else if (a == "--cmd") {
      need(1);
      Command c;
      c.name = argv[++i];
      ++i;
      while (i < argc && std::string(argv[i]) != "--") {
        std::string o = argv[i];
        if (o == "--unlink") {
          need(1);
          c.unlink_paths.push_back(argv[i + 1]);
          i += 2;
        } else if (o == "--write") {
          need(2);
          c.writes.emplace_back(argv[i + 1], argv[i + 2]);
          i += 3;
        } else if (o == "--expect") {
          need(1);
          c.expect = argv[i + 1];
          i += 2;
        } else {
          Die("unknown option of --cmd " + c.name + ": " + o);
        }
      }
      if (i >= argc) Die("--cmd " + c.name + " lacks -- and a command");
      ++i;  // the "--"
      while (i < argc && std::string(argv[i]) != "--cmd" &&
             std::string(argv[i]) != "--sum" &&
             std::string(argv[i]) != "--ratio") {
        c.argv.push_back(argv[i++]);
      }
      if (c.argv.empty()) Die("--cmd " + c.name + " has no command");
      commands.push_back(std::move(c));
    } else {
      Die("unknown argument: " + a);
    }
  }
  if (commands.empty() || runs < 1 || warmup < 0) {
    Die("usage: bench-harness -n RUNS [-w WARMUP] [-r RAWFILE] "
        "--cmd NAME [--unlink P] [--write P TEXT] [--expect T] -- ARGV... "
        "[--sum NAME A B]");
  }
  for (auto& c : commands) {
    c.out_fd = memfd_create(("out-" + c.name).c_str(), MFD_CLOEXEC);
    c.err_fd = memfd_create(("err-" + c.name).c_str(), MFD_CLOEXEC);
    if (c.out_fd < 0 || c.err_fd < 0) {
      Die(std::string("memfd_create: ") + std::strerror(errno));
    }
  }

  FILE* raw = nullptr;
  if (!raw_path.empty()) {
    raw = std::fopen(raw_path.c_str(), "w");
    if (raw == nullptr) Die("cannot write " + raw_path);
    std::fprintf(raw, "round\tname\twall_ms\tuser_ms\tsys_ms\tmaxrss_kb\n");
  }

  const size_t k = commands.size();
  for (int round = 0; round < warmup + runs; ++round) {
    for (size_t j = 0; j < k; ++j) {
      Command& c = commands[(round + j) % k];
      Sample s = RunOnce(c);
      if (round < warmup) continue;
      c.samples.push_back(s);
      if (raw != nullptr) {
        std::fprintf(raw, "%d\t%s\t%.3f\t%.3f\t%.3f\t%ld\n", round - warmup,
                     c.name.c_str(), s.wall_ms, s.user_ms, s.sys_ms,
                     s.maxrss_kb);
      }
    }
  }
  if (raw != nullptr) std::fclose(raw);

  std::vector<std::pair<std::string, std::vector<Sample>>> rows;
  for (const auto& c : commands) rows.emplace_back(c.name, c.samples);
  auto find = [&](const std::string& n) -> const std::vector<Sample>& {
    for (const auto& [name, samples] : rows) {
      if (name == n) return samples;
    }
    Die("unknown row name: " + n);
  };
  for (const auto& sum : sums) {
    const auto& a = find(sum.a);
    const auto& b = find(sum.b);
    std::vector<Sample> s;
    for (size_t r = 0; r < a.size(); ++r) {
      s.push_back({a[r].wall_ms + b[r].wall_ms, a[r].user_ms + b[r].user_ms,
                   a[r].sys_ms + b[r].sys_ms,
                   std::max(a[r].maxrss_kb, b[r].maxrss_kb)});
    }
    rows.emplace_back(sum.name, std::move(s));
  }

  std::printf(
      "name\truns\twall_ms\twall_q1\twall_q3\tcpu_ms\tuser_ms\tsys_ms\t"
      "maxrss_kb\n");
  for (const auto& [name, samples] : rows) Report(name, samples);
  for (const auto& ratio : ratios) {
    const auto& a = find(ratio.a);
    const auto& b = find(ratio.b);
    std::vector<double> wall, cpu, rss;
    for (size_t r = 0; r < a.size(); ++r) {
      wall.push_back(a[r].wall_ms / b[r].wall_ms);
      cpu.push_back((a[r].user_ms + a[r].sys_ms) / (b[r].user_ms + b[r].sys_ms));
      rss.push_back(static_cast<double>(a[r].maxrss_kb) / b[r].maxrss_kb);
    }
    // ratio:A/B runs wall(median q1 q3) cpu(median q1 q3) rss(median)
    std::printf("ratio:%s/%s\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\n",
                ratio.a.c_str(), ratio.b.c_str(), a.size(), Quantile(wall, 0.5),
                Quantile(wall, 0.25), Quantile(wall, 0.75), Quantile(cpu, 0.5),
                Quantile(cpu, 0.25), Quantile(cpu, 0.75), Quantile(rss, 0.5));
  }
  return 0;
}
