#pragma once
// GzipSource: the decompressed bytes of gzip data (RFC 1952) read from another ByteSource.
// Members written one after another read as one stream, as gzip -d gives them. Damage ends
// the data: the bytes before it are delivered, then every Read fails with the same reason:
//   "gzip: invalid header"   the data does not start with a gzip member
//   "unexpected EOF"         the data ends inside a member
//   "gzip: <zlib's reason>"  corrupt data ("invalid block type", "incorrect data check", and
//                            "incorrect header check" for something else after a member)
// The source it reads from is not owned and must outlive it.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_source.h"

struct z_stream_s;  // zlib's z_stream, named by its tag so that users need not see zlib.h

namespace kiv::base {

class GzipSource : public ByteSource {
 public:
  // Reads up to the first member's fixed header and checks its magic bytes and method: the
  // source, or "gzip: invalid header" (or the failure of that first read).
  static std::expected<std::unique_ptr<GzipSource>, ReadFailure> Open(ByteSource& in);

  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::expected<std::size_t, ReadFailure> Read(char* buf, std::size_t size) override;

 private:
  explicit GzipSource(ByteSource& in);
  // Reads more input once the previous is used up; false on a failure (kept in failure_).
  bool fill();
  std::unexpected<ReadFailure> fail(ReadFailure why);

  // Ends the inflation and frees the stream.
  struct EndInflate {
    void operator()(z_stream_s* z) const;
  };

  ByteSource& in_;
  std::unique_ptr<z_stream_s, EndInflate> z_;  // set once inflation has started
  std::vector<unsigned char> input_;
  bool inputEnded_ = false;   // in_ has reported the end of its data
  bool memberEnded_ = false;  // the last member read ended; another may follow
  std::optional<ReadFailure> failure_;
};

}  // namespace kiv::base
