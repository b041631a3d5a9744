/*
 * Turns the budget setting into a byte count and measures the process against it. A setting goes
 * through parse_size(), and a share that ThreadBudget put on the calling thread takes precedence
 * over it in memory_budget(). budget_room() instead starts from the process-wide setting, because
 * resident memory belongs to all threads, and then caps the result by the share.
 */
#include "memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qz7 {
namespace {

std::string one_decimal(double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

}  // namespace

std::optional<uint64_t> parse_size(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  size_t digits = 0;
  bool point = false, any_digit = false;
  for (; digits < text.size(); ++digits) {
    const char ch = text[digits];
    if (ch >= '0' && ch <= '9') {
      any_digit = true;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Needs a digit, so "." alone is refused; the bound of 30 characters counts the point too.
  if (!any_digit || digits > 30) return std::nullopt;
  const double number = std::strtod(std::string(text.substr(0, digits)).c_str(), nullptr);
  std::string unit;
  for (char ch : text.substr(digits)) unit.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  // The suffix is reduced to its letter: "1.5GiB" gives "gib", then "g", hence 1.5 * 2^30 =
  // 1610612736 bytes. A lone "b" is too short for either branch and means plain bytes.
  if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "ib") == 0) {
    unit.resize(unit.size() - 2);
    if (unit.empty()) return std::nullopt;  // "iB" alone names no unit
  } else if (unit.size() >= 2 && unit.back() == 'b') {
    unit.pop_back();
  }
  double scale = 1;
  if (unit == "k") {
    scale = 1024.0;
  } else if (unit == "m") {
    scale = 1024.0 * 1024;
  } else if (unit == "g") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "t") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else if (!unit.empty() && unit != "b") {
    return std::nullopt;
  }
  const double bytes = std::floor(number * scale);
  // Written as a negation so that NaN fails as well. "0.5" floors to 0 and is refused, while 2^62
  // itself passes, which keeps the cast below in range.
  if (!(bytes >= 1) || bytes > 4611686018427387904.0) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

namespace {
// The share of the budget given to the work of this thread (ThreadBudget), if any.
thread_local std::optional<uint64_t> thread_share;

std::optional<uint64_t> process_budget_setting() {
  const char* value = std::getenv(MEMORY_BUDGET_VARIABLE);
  if (!value || !*value) return DEFAULT_MEMORY_BUDGET;
  return parse_size(value);
}
}  // namespace

// Keeps the share it replaces, so nested objects must end in reverse order, on the thread that
// made them.
ThreadBudget::ThreadBudget(uint64_t bytes) : previous_(thread_share) { thread_share = bytes; }
ThreadBudget::~ThreadBudget() { thread_share = previous_; }

std::optional<uint64_t> memory_budget_setting() {
  if (thread_share) return thread_share;
  return process_budget_setting();
}

uint64_t memory_budget() { return memory_budget_setting().value_or(DEFAULT_MEMORY_BUDGET); }

uint64_t resident_memory() {
  std::ifstream statm("/proc/self/statm");  // size, then resident, in pages
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t budget_room() {
  // With a 1 GiB budget, 700 MiB resident and a share of 200 MiB, the room is min(324, 200) = 200
  // MiB.
  const uint64_t budget = process_budget_setting().value_or(DEFAULT_MEMORY_BUDGET), held = resident_memory();
  const uint64_t room = held >= budget ? 0 : budget - held;
  return thread_share ? std::min(room, *thread_share) : room;
}

std::string budget_text(uint64_t bytes) {
  constexpr uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
  if (bytes >= GiB && bytes % GiB == 0) return std::to_string(bytes / GiB) + " GiB";
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= GiB) return one_decimal(static_cast<double>(bytes) / GiB, "GiB");
  if (bytes >= MiB) return one_decimal(static_cast<double>(bytes) / MiB, "MiB");
  // Reached below 1 MiB only; larger sizes that are not whole have already been rounded, as 1.5
  // MiB is.
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + " B";
}

}  // namespace qz7
