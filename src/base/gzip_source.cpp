/*
 * Decompresses gzip data on demand from another byte source. Open sets up zlib and checks the
 * fixed header, leaving those bytes in the input buffer for the first Read to inflate. Read
 * refills that buffer only once zlib has used it up, and treats concatenated members as one
 * stream. The first failure during reading is kept and returned by every later Read.
 */
#include "base/gzip_source.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>

namespace kiv::base {
namespace {

constexpr std::size_t kInputSize = 256 * 1024;
// Magic bytes, method (deflate) and the rest of the fixed part of a member header.
constexpr std::size_t kFixedHeader = 10;

}  // namespace

GzipSource::GzipSource(ByteSource& in) : in_(in), input_(kInputSize) {}

void GzipSource::EndInflate::operator()(z_stream_s* z) const {
  inflateEnd(z);
  delete z;
}

GzipSource::~GzipSource() = default;

std::expected<std::unique_ptr<GzipSource>, ReadFailure> GzipSource::Open(ByteSource& in) {
  std::unique_ptr<GzipSource> gz(new GzipSource(in));
  auto z = std::make_unique<z_stream>();
  // 16 + window bits: gzip members only, no zlib or raw streams.
  if (inflateInit2(z.get(), 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(ReadFailure{0, "gzip: out of memory"});
  }
  // Ownership moves only after inflateInit2 has succeeded, because the deleter of z_ calls
  // inflateEnd.
  gz->z_.reset(z.release());
  z_stream& zs = *gz->z_;
  zs.next_in = gz->input_.data();
  // The source may return fewer bytes than asked, so reads are appended until the header is
  // complete or input ends.
  while (zs.avail_in < kFixedHeader && !gz->inputEnded_) {
    auto n = in.Read(reinterpret_cast<char*>(gz->input_.data()) + zs.avail_in,
                     gz->input_.size() - zs.avail_in);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) gz->inputEnded_ = true;
    zs.avail_in += static_cast<uInt>(*n);
  }
  const unsigned char* h = gz->input_.data();
  if (zs.avail_in < kFixedHeader || h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) {
    return std::unexpected(ReadFailure{0, "gzip: invalid header"});
  }
  return gz;
}

std::unexpected<ReadFailure> GzipSource::fail(ReadFailure why) {
  failure_ = std::move(why);
  return std::unexpected(*failure_);
}

bool GzipSource::fill() {
  // Unused input must not be overwritten; at the end of input this still succeeds, and Read judges
  // what an empty buffer means.
  if (z_->avail_in > 0 || inputEnded_) return true;
  auto n = in_.Read(reinterpret_cast<char*>(input_.data()), input_.size());
  if (!n) {
    failure_ = n.error();
    return false;
  }
  if (*n == 0) inputEnded_ = true;
  z_->next_in = input_.data();
  z_->avail_in = static_cast<uInt>(*n);
  return true;
}

std::expected<std::size_t, ReadFailure> GzipSource::Read(char* buf, std::size_t size) {
  if (failure_) return std::unexpected(*failure_);
  z_->next_out = reinterpret_cast<unsigned char*>(buf);
  // zlib counts in uInt, so a larger request is capped at 1 GiB and filled only in part.
  z_->avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
  const uInt want = z_->avail_out;
  for (;;) {
    if (!fill()) return std::unexpected(*failure_);
    if (memberEnded_) {
      // The end of the data right after a member is the regular end.
      if (z_->avail_in == 0) return std::size_t{0};
      // The reset keeps next_in and avail_in, so the next member starts at the bytes left over.
      inflateReset(z_.get());
      memberEnded_ = false;
    }
    const int rc = inflate(z_.get(), Z_NO_FLUSH);
    const std::size_t produced = want - z_->avail_out;
    switch (rc) {
      case Z_STREAM_END:
        memberEnded_ = true;
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:  // no progress: out of input
        // Input ended inside a member with no output left to deliver: the data is truncated.
        if (produced == 0 && z_->avail_in == 0 && inputEnded_) {
          return fail({0, "unexpected EOF"});
        }
        break;
      case Z_MEM_ERROR:
        return fail({0, "gzip: out of memory"});
      default:
        return fail({0, std::string("gzip: ") + (z_->msg ? z_->msg : "corrupt data")});
    }
    // Zero would signal the end, so a round that yields no bytes, such as an empty member, loops
    // again.
    if (produced > 0) return produced;
  }
}

}  // namespace kiv::base
