#include "processor/replay/file_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/csv_reader.h"
#include "base/sleep.h"
#include "base/sys_error.h"
#include "base/unique_file.h"
#include "data/request.h"
#include "processor/log_pacing.h"
#include "processor/record_sender.h"

namespace kiv::processor {
namespace {

using std::chrono::steady_clock;

// Stands in for the host name, which a request list does not give; .invalid is reserved
// (RFC 2606), so it can never be mistaken for a real host. The fixed texts are strings so that
// each record copies them without measuring them first.
const std::string kUnknownHost = "unknown.invalid";
const std::string kReplayUserAgent = "dro-kiv/1.0";
const std::string kReplayProtocol = "http";

base::CsvReader::Source readFrom(std::FILE* file, const std::string& path) {
  return [file, &path](char* buf, std::size_t size) -> std::expected<std::size_t, base::Error> {
    const std::size_t n = std::fread(buf, 1, size, file);
    if (n == 0 && std::ferror(file)) return base::Fail(base::PathError("read", path, errno));
    return n;
  };
}

}  // namespace

base::Status FileReplay::Process(const config::Config& config, Channels& channels) {
  base::UniqueFile file(std::fopen(Name.c_str(), "re"));
  if (!file) {
    return base::Fail(fmt::format("File::Replay failed to open \"{}\": {}", Name,
                                  base::PathError("open", Name, errno)));
  }
  base::CsvReader reader(readFrom(file.get(), Name), ' ');
  const std::stop_token stop = channels.Stop.get_token();
  const base::Duration interval = config.SleepFor;
  const bool paced = interval > base::Duration(1);
  std::vector<std::string> fields;
  std::int64_t lastCreatedAt = 0;
  // Records read in a row go out together; a paced replay sends each at once. A request list
  // has no trace lines.
  RecordSender records(channels, /*trace=*/false, stop, paced ? 1 : RecordSender::kBatch);

  while (!stop.stop_requested()) {
    const auto cycleStart = paced ? steady_clock::now() : steady_clock::time_point{};
    auto read = reader.Read(fields);
    if (read && !*read) break;
    if (!read || fields.size() < 2) {
      // A record without a URL cannot become a request; it is reported like a malformed one.
      const std::string why =
          read ? fmt::format("record on line {}: missing URL field", reader.RecordLine())
               : read.error().text;
      if (!records.Reject(
              base::Error(fmt::format("failed to read line from '{}': {}", Name, why)))) {
        return {};
      }
      continue;  // the next record follows at once
    }

    data::Request& r = records.Add();
    r.IpSrc = fields[0];
    r.IpDst = fields[0];
    r.Origin = fields[0];
    // Copied, not moved: the record and the reader's fields keep their room for the next line.
    r.Source = fields[0];
    r.Url = fields[1];
    r.UserAgent = kReplayUserAgent;
    r.Host = kUnknownHost;
    r.Protocol = kReplayProtocol;
    // The wall clock may be stepped back; records still never go back in time.
    lastCreatedAt = std::max(lastCreatedAt, processor::NowNanos());
    r.CreatedAt = lastCreatedAt;
    if (!records.Send()) return {};

    // The interval runs from the start of the cycle, so it covers reading and queuing too.
    if (paced) base::SleepUntil(cycleStart + interval, stop);
  }
  records.Flush();
  return {};
}

}  // namespace kiv::processor
