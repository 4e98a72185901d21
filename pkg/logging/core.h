// What a root logger shares with every logger derived from it. Exposed to
// this module's tests so they can pin the clock and capture the output.
#ifndef VALMOND_PKG_LOGGING_CORE_H_
#define VALMOND_PKG_LOGGING_CORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/logging/logging.h"
#include "pkg/logging/sampler.h"

namespace valmond::logging {

// Nanoseconds since the Unix epoch, wall clock.
using Clock = std::function<int64_t()>;
// Writes one whole record; returns 0 or an errno value.
using Writer = std::function<int(std::string_view)>;

// How a record begins besides its text: where standard error is the
// journal, with its level's syslog priority ("<3>" for ERROR), which
// journald strips and files the record under. kIfJournal is kPrefix where
// standard error is the journal and kNone elsewhere, looked at once the
// first record is written: a run that logs nothing pays nothing for it.
enum class Priority { kNone, kPrefix, kIfJournal };

struct Core {
  Clock clock;
  Writer writer;
  Writer diagnostics;  // where a failed write is reported
  Sampler sampler;
  Priority priority = Priority::kNone;
};

int64_t SystemClock();
int WriteToStderr(std::string_view record);

// Whether the descriptor `fd` is the journal's stream: the device and inode
// that systemd names in `journal_stream` (JOURNAL_STREAM, "DEV:INODE") for
// the standard output and error it connects to journald. Null: no.
bool IsJournalStream(int fd, const char* journal_stream);

// A logger with no name over `core`.
Logger NewWithCore(std::shared_ptr<Core> core);

// A root logger named "qel" over `clock` and `writer`.
Logger NewWith(Clock clock, Writer writer, Priority priority = Priority::kNone);

// What New gives its records: their priority where standard error is the
// journal.
Priority StderrPriority();

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_CORE_H_
