#pragma once
// TrafficWindow: what kiv-sub --top shows, counted from the records as they arrive. Records
// are counted per second of a monotonic clock over the last minute, together with five of
// their fields (host, URL path without the query, client address, method, user agent), so that
// the rates and the most frequent values of the last minute can be read at any second.
//
// Memory is bounded: a field keeps at most kMaxValues distinct values over the window, and
// further new values count under kOtherValue. Not thread-safe; one thread adds and reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/request.h"

namespace kiv::sub {

class TrafficWindow {
 public:
  enum Field { kHost, kPath, kSource, kMethod, kUserAgent, kFieldCount };
  static constexpr std::int64_t kSeconds = 60;
  static constexpr std::size_t kMaxValues = 50'000;
  static constexpr std::string_view kOtherValue = "(other)";

  struct Entry {
    std::string value;  // empty when the records leave the field empty
    std::uint64_t count = 0;
    bool operator==(const Entry&) const = default;
  };
  struct Summary {
    std::uint64_t now = 0;         // records during the last whole second
    double average = 0;            // per second over the last minute, or since the start if shorter
    std::uint64_t peak = 0;        // the most records in one second since the start
    std::uint64_t lastMinute = 0;  // records in the window
    std::uint64_t seen = 0;        // records since the start
    // Per field, the most frequent values of the window, most first (ties by value).
    std::array<std::vector<Entry>, kFieldCount> top;
  };

  // second: the clock's second at the start; later seconds must not be earlier.
  explicit TrafficWindow(std::int64_t second);

  // Counts record as arrived during second.
  void Add(const data::Request& record, std::int64_t second);
  // The window as of second, with up to topN values per field.
  Summary Summarize(std::int64_t second, std::size_t topN = 10);

  // A URL without its query: "/a/b?x=1" gives "/a/b".
  static std::string_view PathOf(std::string_view url);

 private:
  struct Bucket {
    std::int64_t second = -1;
    std::uint64_t count = 0;
    std::array<std::unordered_map<std::string, std::uint64_t>, kFieldCount> values;
  };
  // Moves the window to end at second: buckets older than the window leave the totals.
  void advance(std::int64_t second);
  void count(Field field, std::string_view value, Bucket& bucket);

  const std::int64_t start_;
  std::int64_t last_;
  std::array<Bucket, kSeconds> buckets_;
  std::array<std::unordered_map<std::string, std::uint64_t>, kFieldCount> totals_;
  std::uint64_t lastMinute_ = 0;
  std::uint64_t seen_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace kiv::sub
