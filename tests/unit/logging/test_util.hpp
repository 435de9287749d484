// Helpers of the logging tests: a temporary directory that also holds the injected journal
// and syslog socket paths, datagram sockets standing in for journald and syslogd, and a
// capture of the standard streams.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/system_paths.hpp"

namespace pillarwell::logging::testing_util {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// A bound datagram socket.
class DgramServer {
 public:
  explicit DgramServer(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
    }
  }
  ~DgramServer() { Stop(); }
  // Closes the socket and removes its file.
  void Stop() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
      fd_ = -1;
    }
  }
  // The next datagram (or the content of a passed file descriptor); nullopt when nothing
  // arrives within a generous safety limit.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::nullopt;
    std::string buf(1 << 20, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
        passed_fd_ = true;
        std::string content;
        char chunk[65536];
        ssize_t r;
        lseek(fd, 0, SEEK_SET);
        while ((r = read(fd, chunk, sizeof(chunk))) > 0) content.append(chunk, r);
        close(fd);
        return content;
      }
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // True when nothing is waiting.
  bool Empty() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  bool passed_fd() const { return passed_fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool passed_fd_ = false;
};

// Decodes a journal native-protocol entry into its fields (in order).
inline std::vector<std::pair<std::string, std::string>> DecodeJournal(const std::string& d) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < d.size()) {
    size_t nl = d.find('\n', i);
    size_t eq = d.find('=', i);
    if (eq != std::string::npos && eq < nl) {
      out.emplace_back(d.substr(i, eq - i), d.substr(eq + 1, nl - eq - 1));
      i = nl + 1;
    } else {
      std::string key = d.substr(i, nl - i);
      uint64_t len = 0;
      for (int k = 0; k < 8; ++k) {
        len |= static_cast<uint64_t>(static_cast<unsigned char>(d[nl + 1 + k])) << (8 * k);
      }
      out.emplace_back(key, d.substr(nl + 9, len));
      i = nl + 9 + len + 1;  // value and its closing newline
    }
  }
  return out;
}

inline std::map<std::string, std::string> FieldMap(const std::string& d) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : DecodeJournal(d)) m[k] = v;
  return m;
}

// A short temporary directory; the journal and syslog socket paths point into it (nothing
// listens there unless a test starts a DgramServer), and $HOME is the directory too.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pwlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    journal_ = dir_ + "/journal.sock";
    syslog_ = dir_ + "/devlog";
    SystemPaths sp;
    sp.journal_socket = journal_;
    sp.syslog_sockets = {syslog_};
    SetSystemPaths(sp);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  std::string journal_;
  std::string syslog_;
  std::optional<std::string> old_home_;
};

// Redirects standard output and standard error into files while alive.
class StdCapture {
 public:
  explicit StdCapture(const std::string& dir)
      : out_path_(dir + "/stdout"), err_path_(dir + "/stderr") {
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int o = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    close(o);
    close(e);
  }
  ~StdCapture() { Restore(); }
  void Restore() {
    if (saved_out_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }

 private:
  std::string out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

}  // namespace pillarwell::logging::testing_util
