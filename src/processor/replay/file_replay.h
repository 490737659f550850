#pragma once
// FileReplay: the request-list source. It reads a list of requests, one record per line of
// space-separated fields (client address, URL, further fields ignored; RFC 4180 quoting), once
// from start to end, and queues one Request per record on ReqChan, optionally paced by
// `sleep` (the minimum interval between the starts of two records). Records it cannot read are
// reported on ErrorChan and skipped; it ends at the end of the file.
//
// Process opens the file itself and closes it on return. Each Request is made new and handed
// over whole; the source keeps nothing of it. An unpaced replay queues the records it reads in
// a row in batches of up to 64, a paced one each at once. A stop request ends it between
// records; the records already made are queued as far as there is room.

#include <string>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::processor {

class FileReplay : public Processor {
 public:
  explicit FileReplay(std::string name) : Name(std::move(name)) {}

  // Replays the list: no error at its end, or "File::Replay failed to open ..." when the file
  // cannot be opened (nothing is queued then).
  base::Status Process(const config::Config& config, Channels& channels) override;

  std::string Name;  // path of the request list
};

}  // namespace kiv::processor
