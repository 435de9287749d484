/*
 * Turns severity calls into tagged lines for a LineWriter. LogAt filters, formats and hands the
 * line over, while the prefix and the writer pointer are guarded by mu_. Until InstallWriter has
 * run there is no writer and lines are dropped without an error.
 */
#include "logging/line_destination.hpp"

#include "logging/log_writer.hpp"
#include "logging/severity.hpp"

namespace pillarwell::logging {

std::string NormalizePrefix(std::string_view prefix) {
  if (prefix.empty()) return std::string();
  // Only spaces and tabs are trimmed. A prefix made up of blanks alone becomes one space, and
  // normalising twice changes nothing.
  size_t end = prefix.find_last_not_of(" \t");
  std::string out(prefix.substr(0, end == std::string_view::npos ? 0 : end + 1));
  out.push_back(' ');
  return out;
}

errs::Error LineDestination::Log(Severity sev, std::string_view msg,
                                 const std::span<const base::gofmt::Arg>* args) {
  return LogAt(sev, msg, args, base::SourceLocation::current());
}

errs::Error LineDestination::LogAt(Severity sev, std::string_view msg,
                                   const std::span<const base::gofmt::Arg>* args,
                                   const base::SourceLocation& where) {
  // Tested before any formatting, so a disabled debug call costs little.
  if (sev == Severity::kDebug && !EnableDebug.load()) return nullptr;
  std::shared_ptr<LineWriter> w = GetLineWriter();
  if (!w) return nullptr;  // not set up: nowhere to write
  std::string line = "[";
  line += LineTag(sev);
  line += "] ";
  // Without arguments the message is taken literally, so a '%' in it is not read as a format verb.
  if (args != nullptr) {
    line += base::gofmt::Sprintf(msg, *args);
  } else {
    line += msg;
  }
  // Write errors of the line writer are not reported by the severity operations.
  w->Output(where, line);
  return nullptr;
}

errs::Error LineDestination::DoDebug(bool enable) {
  EnableDebug.store(enable);
  return nullptr;
}

errs::Result<std::string> LineDestination::GetPrefix() const {
  std::lock_guard lock(mu_);
  return {prefix_, nullptr};
}

errs::Error LineDestination::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = NormalizePrefix(prefix);
  if (writer_) writer_->SetPrefix(prefix_);
  return nullptr;
}

std::shared_ptr<LineLogger> LineDestination::ToLogger(logPrio prio) {
  return MakeLogWriter(*this, prio);
}

std::shared_ptr<LineWriter> LineDestination::GetLineWriter() const {
  std::lock_guard lock(mu_);
  return writer_;
}

void LineDestination::InstallWriter(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  prefix_ = NormalizePrefix(prefix_);
  // An existing writer is updated in place rather than replaced, so pointers handed out by
  // GetLineWriter keep working and follow the new output.
  if (writer_) {
    writer_->SetFlags(LogFlags);
    writer_->SetPrefix(prefix_);
    writer_->SetOutput(std::move(out));
  } else {
    writer_ = std::make_shared<LineWriter>(std::move(out), prefix_, LogFlags);
  }
}

}  // namespace pillarwell::logging
