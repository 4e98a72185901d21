/*
 * Turns a logging call into one line of text and hands it to the writer of a shared core. A Logger
 * is a core pointer, a name and already encoded context; WithName and WithValues copy it and
 * extend the copy, so children share their root's clock, writer, sampler and priority. Write works
 * in a fixed order: it stops on a null core, asks the sampler, encodes the members, settles the
 * priority, builds the line and writes it, and reports a failed write to the diagnostics writer.
 */
#include "pkg/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "pkg/logging/core.h"
#include "pkg/logging/encoder.h"
#include "pkg/sys/file_status.h"
#include "pkg/sys/sys_error.h"
#include "pkg/sys/write_all.h"
#include "pkg/text/json_string.h"

namespace valmond::logging {
namespace {

constexpr std::string_view kRootName = "qel";

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only by a value outside the enum. With no default label, compilers can warn when a new
  // level lacks a case.
  return "UNKNOWN";
}

// The syslog priority journald files a record of `level` under.
int SyslogPriority(Level level) {
  switch (level) {
    case Level::kDebug:
      return 7;
    case Level::kInfo:
      return 6;
    case Level::kWarn:
      return 4;
    case Level::kError:
      return 3;
    // DPANIC, PANIC and FATAL share 2, which is more urgent than ERROR's 3.
    default:
      return 2;
  }
}

// Starts each member with ", " so that encoded pieces can simply be joined; Write cuts the first
// two characters off the whole.
void AppendMember(std::string_view key, const Field::Value& value, std::string* out) {
  out->append(", ");
  text::AppendJsonString(key, text::JsonEscaping::kPlain, out);
  out->append(": ");
  if (auto* str = std::get_if<std::string_view>(&value)) {
    text::AppendJsonString(*str, text::JsonEscaping::kPlain, out);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    out->append(std::to_string(*i));
  } else {
    out->append(std::to_string(std::get<uint64_t>(value)));
  }
}

// `text` is all decimal digits, of a number that fits.
bool WholeNumber(std::string_view text, unsigned long long* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();  // (from_chars refuses "")
}

}  // namespace

int64_t SystemClock() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int WriteToStderr(std::string_view record) {
  int err = sys::WriteAll(STDERR_FILENO, record);
  // kShortWrite is a marker of WriteAll's own, while a Writer returns an errno value, which Write
  // passes to strerror.
  return err == sys::kShortWrite ? EIO : err;
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view text = journal_stream;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  if (!WholeNumber(text.substr(0, colon), &dev) || !WholeNumber(text.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st {};
  // Both numbers must match: a process whose standard error was redirected can still inherit
  // JOURNAL_STREAM, which then names another stream.
  return sys::FileStatus(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

Logger NewWith(Clock clock, Writer writer, Priority priority) {
  auto core = std::make_shared<Core>();
  core->priority = priority;
  core->clock = std::move(clock);
  // Copied before the next line moves `writer` away; in the other order `diagnostics` could end up
  // empty.
  core->diagnostics = writer;
  core->writer = std::move(writer);
  return NewWithCore(std::move(core)).WithName(kRootName);
}

Logger NewWithCore(std::shared_ptr<Core> core) {
  Logger logger;
  logger.core_ = std::move(core);
  return logger;
}

Priority StderrPriority() {
  bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  // The answer is never kIfJournal, so Write has to ask only once per core.
  return journal ? Priority::kPrefix : Priority::kNone;
}

Logger New() { return NewWith(SystemClock, WriteToStderr, Priority::kIfJournal); }

Logger Discard() { return Logger(); }

Logger Logger::WithName(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  if (!child.name_.empty()) child.name_.push_back('.');
  child.name_.append(name);
  return child;
}

Logger Logger::WithValues(Fields fields) const {
  Logger child = *this;
  // Encoded right away, so the texts that `fields` points to need not outlive the call.
  for (const Field& f : fields) AppendMember(f.key, f.value, &child.context_);
  return child;
}

void Logger::Info(std::string_view message, Fields fields) const {
  Write(Level::kInfo, message, fields, std::nullopt);
}

void Logger::Error(std::optional<std::string_view> error, std::string_view message,
                   Fields fields) const {
  Write(Level::kError, message, fields, error);
}

void Logger::Write(Level level, std::string_view message, Fields fields,
                   std::optional<std::string_view> error) const {
  if (!core_) return;  // the discarding logger
  int64_t now = core_->clock();
  // Sampling comes before any formatting, so a dropped record costs no encoding. The sampler gets
  // the same time as the stamp.
  if (!core_->sampler.Allow(int(level), message, now)) return;

  // Context comes first, then the call's fields, then the error; a repeated key is written again,
  // not replaced.
  std::string members = context_;
  for (const Field& f : fields) AppendMember(f.key, f.value, &members);
  if (error) AppendMember("error", *error, &members);

  std::string line;
  line.reserve(64 + name_.size() + message.size() + members.size());
  // The answer is stored in the shared core, so one lookup serves every logger derived from the
  // same root.
  if (core_->priority == Priority::kIfJournal) core_->priority = StderrPriority();
  if (core_->priority == Priority::kPrefix) {
    line.append("<").append(std::to_string(SyslogPriority(level))).append(">");
  }
  AppendTime(now, &line);
  line.push_back(' ');
  line.append(LevelText(level));
  if (!name_.empty()) {
    line.push_back(' ');
    line.append(name_);
  }
  line.push_back(' ');
  line.append(message);
  if (!members.empty()) {
    line.append(" {");
    line.append(std::string_view(members).substr(2));  // drop the leading ", "
    line.push_back('}');
  }
  line.push_back('\n');

  if (int err = core_->writer(line); err != 0) {
    std::string note = "logger: cannot write record: ";
    note += std::strerror(err);
    note += '\n';
    // The result is ignored, so a second failure ends here. Under NewWith this is a copy of the
    // writer that just failed.
    core_->diagnostics(note);
  }
}

}  // namespace valmond::logging
