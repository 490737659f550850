#include "processor/receivers/php/line_writer.h"

namespace kiv::processor {

void LineWriter::Write(std::string_view text) {
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return pending_.size() < kMaxPending; });
  pending_.append(text);
  // The thread writing now takes this line along before it stops.
  if (writing_) return;
  writing_ = true;
  while (!pending_.empty()) {
    batch_.swap(pending_);
    lock.unlock();
    std::fwrite(batch_.data(), 1, batch_.size(), out_);
    std::fflush(out_);
    batch_.clear();
    lock.lock();
    written_.notify_all();
  }
  writing_ = false;
}

}  // namespace kiv::processor
