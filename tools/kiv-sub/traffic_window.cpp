/*
 * Counts records over a sliding minute in a ring of one-second buckets, with running totals per
 * field value so that a reading need not add up the buckets. Add and Summarize first call advance,
 * which subtracts expired buckets from the totals. This works only while the totals equal the sum
 * of the live buckets, so Add counts each record in both.
 */
#include "traffic_window.h"

#include <algorithm>

namespace kiv::sub {

namespace {

// The bucket of a second; seconds before the clock's epoch wrap like the others.
std::size_t slot(std::int64_t second) {
  const std::int64_t k = TrafficWindow::kSeconds;
  return static_cast<std::size_t>((second % k + k) % k);
}

}  // namespace

TrafficWindow::TrafficWindow(std::int64_t second) : start_(second), last_(second) {}

std::string_view TrafficWindow::PathOf(std::string_view url) {
  return url.substr(0, url.find('?'));
}

void TrafficWindow::advance(std::int64_t second) {
  if (second <= last_) return;
  last_ = second;
  for (Bucket& bucket : buckets_) {
    // At second 100, buckets up to second 40 leave and 41 to 100 stay. Second 40 shares its slot
    // with 100, so it must be emptied before Add reuses it.
    if (bucket.second < 0 || bucket.second > second - kSeconds) continue;
    lastMinute_ -= bucket.count;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      for (const auto& [value, n] : bucket.values[f]) {
        const auto total = totals_[f].find(value);
        if ((total->second -= n) == 0) totals_[f].erase(total);
      }
      bucket.values[f].clear();
    }
    bucket = Bucket{};
  }
}

void TrafficWindow::count(Field field, std::string_view value, Bucket& bucket) {
  std::string key(value);
  auto& totals = totals_[field];
  // The replaced key goes into both maps, so advance later finds it in the totals. Values already
  // there keep their own entry when the map is full.
  if (totals.size() >= kMaxValues && !totals.contains(key)) key = kOtherValue;
  ++totals[key];
  ++bucket.values[field][std::move(key)];
}

void TrafficWindow::Add(const data::Request& record, std::int64_t second) {
  advance(second);
  Bucket& bucket = buckets_[slot(second)];
  bucket.second = second;
  ++bucket.count;
  ++lastMinute_;
  ++seen_;
  peak_ = std::max(peak_, bucket.count);
  count(kHost, record.Host, bucket);
  count(kPath, PathOf(record.Url), bucket);
  count(kSource, record.Source, bucket);
  count(kMethod, record.Method, bucket);
  count(kUserAgent, record.UserAgent, bucket);
}

TrafficWindow::Summary TrafficWindow::Summarize(std::int64_t second, std::size_t topN) {
  advance(second);
  Summary s;
  const Bucket& previous = buckets_[slot(second - 1)];
  s.now = previous.second == second - 1 ? previous.count : 0;
  // Started at 100, second 109 averages over 10 seconds; the + 1 keeps the divisor from being 0 in
  // the first second.
  const std::int64_t span = std::min(kSeconds, second - start_ + 1);
  s.average = static_cast<double>(lastMinute_) / static_cast<double>(span);
  s.peak = peak_;
  s.lastMinute = lastMinute_;
  s.seen = seen_;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    std::vector<Entry> all;
    all.reserve(totals_[f].size());
    for (const auto& [value, n] : totals_[f]) all.push_back({value, n});
    const std::size_t n = std::min(topN, all.size());
    // Only the first n are put in order; comparing values on a tie keeps the hash map's order from
    // showing.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const Entry& a, const Entry& b) {
                        return a.count != b.count ? a.count > b.count : a.value < b.value;
                      });
    all.resize(n);
    s.top[f] = std::move(all);
  }
  return s;
}

}  // namespace kiv::sub
