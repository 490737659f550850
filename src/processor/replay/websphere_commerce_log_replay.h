#pragma once
// WebsphereCommerceLogReplay: replays a stored WebSphere Commerce access log
// (`webspherecommerce-replay`), one JSON object per line, plain or gzip-compressed by a ".gz"
// name, from its start to its end, paced by the logged times ("time", seconds since the Unix
// epoch): the first record goes at once, later ones at their logged distance from it. Before
// each wait, unless `quiet`, the logged time goes to InfoChan in the local zone
// ("2019-11-05 11:40:08 +0100 CET"). `sleep` has no effect here.
//
// Record: Url = Path and Query joined (Path alone for a Query that is empty or "-"), Method,
// Protocol, Referer, UserAgent, XForwardedFor as logged; the source address and Host by
// ChooseSourceAddress (SourceIP, VirtualHost, X-Forwarded-For); CreatedAt the replay time.
// Lines that do not decode or whose time does not parse go to ErrorChan and are skipped.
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

class WebsphereCommerceLogReplay : public Processor {
 public:
  explicit WebsphereCommerceLogReplay(std::string logfile) : Logfile(std::move(logfile)) {}

  // No error at the end of the log; otherwise the failure that ended it: opening the file
  // ("open <path>: ..."), a ".gz" file that is not gzip data, a failed read or damaged
  // compressed data mid-file, or a line longer than 65,536 bytes ("read <path>: ...").
  base::Status Process(const config::Config& config, Channels& channels) override;

  std::string Logfile;  // path of the log
};

}  // namespace kiv::processor
