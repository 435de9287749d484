// LineWriter: a plain line logger. Each output is one line made of a header chosen by the
// flags, the prefix and the text, written to an output with a single write. Writes are
// serialised; the prefix, flags and output can be replaced while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.hpp"
#include "base/source_location.hpp"
#include "errs/error.hpp"

namespace pillarwell::logging {

// Line-format flags.
enum LineFlags : int {
  Ldate = 1,          // local date: 2009/01/23 and a blank
  Ltime = 2,          // local time: 01:23:23 and a blank
  Lmicroseconds = 4,  // 01:23:23.123123 (implies Ltime)
  Llongfile = 8,      // full source path and line: /a/b/c.cpp:23: and a blank
  Lshortfile = 16,    // base name and line: c.cpp:23: (wins over Llongfile)
  LUTC = 32,          // date and time in UTC
  Lmsgprefix = 64,    // prefix right before the message instead of at the line start
  LstdFlags = Ldate | Ltime,
};

// Where lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errs::Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (standard streams, or a file its owner closes
// only after replacing this writer).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errs::Error Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes to every writer in turn; the first error is returned after all were tried.
class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> outs) : outs_(std::move(outs)) {}
  errs::Error Write(std::string_view data) override;

 private:
  std::vector<std::shared_ptr<Writer>> outs_;
};

// Drops everything.
class DiscardWriter final : public Writer {
 public:
  errs::Error Write(std::string_view) override { return nullptr; }
};

class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> out, std::string prefix, int flags);

  // Writes `text` as one line (a newline is added unless it ends with one). `where` is the
  // source location the file flags show. Returns the output's error.
  errs::Error Output(const base::SourceLocation& where, std::string_view text);

  void Print(std::string_view text, base::SourceLocation where = base::SourceLocation::current()) {
    Output(where, text);
  }
  template <class... A>
  void Printf(std::string_view format, const A&... a) {
    Output(base::SourceLocation::current(), base::gofmt::Format(format, a...));
  }
  void Println(std::string_view text,
               base::SourceLocation where = base::SourceLocation::current()) {
    Output(where, std::string(text) + "\n");
  }
  // Print, then end the process with status 1.
  [[noreturn]] void Fatal(std::string_view text,
                          base::SourceLocation where = base::SourceLocation::current());
  // Print, then abort the process.
  [[noreturn]] void Panic(std::string_view text,
                          base::SourceLocation where = base::SourceLocation::current());

  int Flags() const;
  void SetFlags(int flags);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> GetWriter() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  std::string prefix_;
  int flags_;
};

}  // namespace pillarwell::logging
