/*
 * Turns a message and its attributes into one logfmt line and hands it to the registered sinks.
 * The line is clipped, quoted and assembled before any lock is taken; the logger's mutex then
 * covers both the sink list and the calls, so sinks get whole lines one at a time. The sinks made
 * here write to a FILE* or collect lines in memory.
 */
#include "core/log/log.h"

#include <cstdio>

namespace rilo::log {
namespace {

std::string_view level_text(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  // Non-ASCII text that quote() would escape is quoted too.
  for (unsigned char c : v) {
    // One comparison of the whole value settles it: "Магазин" gains nothing but the outer quotes
    // from quote(), so it stays bare.
    if (c >= 0x80) return quote(v) != "\"" + std::string(v) + "\"";
  }
  return false;
}

}  // namespace

std::string format_value(std::string_view v) {
  return needs_quotes(v) ? quote(v) : std::string(v);
}

std::string clip(std::string_view v, size_t max) {
  if (v.size() <= max) return std::string(v);
  // Cutting "aЖb" at 2 lands on the second byte of "Ж", so keep drops to 1 and the note counts 3
  // bytes.
  size_t keep = max;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // sequence; at most three, so bytes that are no UTF-8 cannot eat the rest.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(v[keep]) & 0xC0) == 0x80; ++i)
    --keep;
  std::string out(v.substr(0, keep));
  out += "…(cut ";
  out += std::to_string(v.size() - keep);
  out += " bytes)";
  return out;
}

std::string format_record(Time t, Level level, std::string_view msg,
                          std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96);
  line += "time=";
  line += format_local_millis(t);
  line += " level=";
  line += level_text(level);
  line += " msg=";
  line += format_value(clip(msg, kMaxValueBytes));
  // Room kept for the note of what was left out.
  constexpr size_t kNoteRoom = 16;
  size_t left_out = 0;
  for (const auto& a : attrs) {
    std::string field = " " + format_value(clip(a.key, 64)) + "=" + format_value(clip(a.value, kMaxValueBytes));
    // After the first attribute that does not fit, later ones are dropped even if short, so the
    // count stands for the tail of the list. With 3000 control bytes each escaped to four
    // characters, the first value fits, the second does not, and two more after it give cut=3.
    if (left_out > 0 || line.size() + field.size() > kMaxRecordBytes - kNoteRoom) {
      ++left_out;
      continue;
    }
    line += field;
  }
  if (left_out > 0) line += " cut=" + std::to_string(left_out);
  return line;
}

void Logger::add_sink(Sink sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void Logger::clear_sinks() {
  std::lock_guard lock(mu_);
  sinks_.clear();
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = format_record(clock_.now(), level, msg, attrs);
  // Held while the sinks run, so a sink must not call back into this logger: the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  for (auto& s : sinks_) s(line);
}

// The sink does not own f, which must stay open for as long as a logger holds the sink.
Logger::Sink file_sink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
  };
}

Logger::Sink Capture::sink() {
  auto lines = lines_;
  // The closure locks this Capture's own mutex, so the Capture has to outlive the loggers that use
  // it.
  return [this, lines](std::string_view line) {
    std::lock_guard lock(mu_);
    lines->emplace_back(line);
  };
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mu_);
  return *lines_;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : *lines_)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace rilo::log
