// The program's structured logger.
//
// A record is one line on standard error:
//   2024-05-14T09:30:00.125+0200 INFO qel.valmond message {"key": "value", "n": 3}
// written with a single write(2), unbuffered. Where standard error is the
// journal (JOURNAL_STREAM names it), each record begins with its level's
// syslog priority, "<3>" for ERROR and "<6>" for INFO, which journald strips:
// the journal files the record at that priority, its text unchanged.
// Loggers are immutable values:
// WithName and WithValues return new loggers that share their root's output
// core (clock, destination and sampling counts).
#ifndef VALMOND_PKG_LOGGING_LOGGING_H_
#define VALMOND_PKG_LOGGING_LOGGING_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace valmond::logging {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn, kError, kDPanic, kPanic, kFatal };

// One key/value pair of a record. Values are texts (error texts included),
// signed or unsigned integers; they are encoded as soon as the field is used.
struct Field {
  using Value = std::variant<std::string_view, int64_t, uint64_t>;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, int64_t v) : key(k), value(v) {}
  Field(std::string_view k, uint64_t v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(int64_t{v}) {}

  std::string_view key;
  Value value;
};

using Fields = std::initializer_list<Field>;

struct Core;

class Logger {
 public:
  // A discarding logger: every operation writes nothing.
  Logger() = default;

  // A child named "<parent>.<name>" (or just the parent's name when `name`
  // is empty, or just `name` when the parent has none).
  Logger WithName(std::string_view name) const;

  // A child whose records carry `fields` after the parent's own pairs.
  Logger WithValues(Fields fields) const;

  void Info(std::string_view message, Fields fields = {}) const;

  // Writes an ERROR record; its members end with "error": `error`, left
  // out when `error` is nullopt (a null error).
  void Error(std::optional<std::string_view> error, std::string_view message,
             Fields fields = {}) const;

  const std::string& name() const { return name_; }

 private:
  friend Logger NewWithCore(std::shared_ptr<Core> core);

  void Write(Level level, std::string_view message, Fields fields,
             std::optional<std::string_view> error) const;

  std::shared_ptr<Core> core_;
  std::string name_;
  std::string context_;  // encoded members, each starting with ", "
};

// The root logger: name "qel", every level written, sampling on, records on
// standard error stamped with the local wall-clock time, and prefixed with
// their priority where standard error is the journal.
Logger New();

// The discarding logger.
Logger Discard();

}  // namespace valmond::logging

#endif  // VALMOND_PKG_LOGGING_LOGGING_H_
