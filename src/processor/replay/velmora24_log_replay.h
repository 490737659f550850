#pragma once
// Velmora24LogReplay: replays a stored access log of the shop (`velmora-replay`), plain or
// gzip-compressed by a ".gz" name, from its start to its end (line layout: Velmora24LogItem).
// With `sleep` above 0 every record waits that long and carries the time it is made;
// otherwise records keep their logged spacing (the first goes at once) and carry their replay
// time, and before each wait, unless `quiet`, the logged time goes to InfoChan: in the local
// zone when the logged offset is the local one at that instant
// ("2019-11-05 11:40:08 +0100 CET"), otherwise with the offset twice ("... +0530 +0530").
//
// Record: Url, Method, Protocol, Referer, UserAgent as logged; the source address and Host by
// ChooseSourceAddress (client after "***", virtual host; use-x-forwarded has nothing to act
// on). Lines of another layout ("no match") or with a bad time go to ErrorChan and are skipped.
//
// Process opens the file and closes it on return. Records made in a row are queued in
// batches (RecordSender), each batch before any wait or line to ErrorChan or InfoChan. A stop
// request ends the replay between records; the records already made are queued as far as there
// is room.

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "processor/channels.h"
#include "processor/processor.h"

namespace kiv::processor {

class Velmora24LogReplay : public Processor {
 public:
  explicit Velmora24LogReplay(std::string logfile) : Logfile(std::move(logfile)) {}

  // No error at the end of the log; otherwise the failure that ended it: opening the file
  // ("open <path>: ..."), a ".gz" file that is not gzip data ("read <path>: ..."), or, also
  // sent to ErrorChan first, a failed read or damaged compressed data mid-file or a line
  // longer than 65,536 bytes ("read <path>: ...").
  base::Status Process(const config::Config& config, Channels& channels) override;

  std::string Logfile;  // path of the log
};

}  // namespace kiv::processor
