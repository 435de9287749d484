#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metrics/metrics.hpp"

namespace pillarwell::metrics {

ProcessFigures ReadProcess() {
  ProcessFigures f;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    f.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (FILE* fp = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(fp, "%llu %llu", &size, &resident) == 2) {
      const long page = ::sysconf(_SC_PAGESIZE);
      f.virtual_bytes = static_cast<int64_t>(size) * page;
      f.resident_bytes = static_cast<int64_t>(resident) * page;
    }
    std::fclose(fp);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    f.open_fds = n - 1;  // the directory's own descriptor
  }
  // The start: clock ticks after boot (/proc/self/stat, field 22) plus the boot time.
  long long start_ticks = -1;
  if (FILE* fp = std::fopen("/proc/self/stat", "re")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    if (const char* p = std::strrchr(buf, ')')) {
      int field = 2;
      for (const char* q = p + 1; *q && field < 22; ++q) {
        if (*q == ' ') {
          ++field;
          if (field == 22) start_ticks = std::atoll(q + 1);
        }
      }
    }
  }
  long long btime = -1;
  if (FILE* fp = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
      if (std::strncmp(line, "btime ", 6) == 0) {
        btime = std::atoll(line + 6);
        break;
      }
    }
    std::fclose(fp);
  }
  if (start_ticks >= 0 && btime >= 0) {
    f.start_time = btime + start_ticks / ::sysconf(_SC_CLK_TCK);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    f.max_fds = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_cur);
  }
  return f;
}

}  // namespace pillarwell::metrics
