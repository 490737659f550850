#pragma once
// UniqueFile: a stdio stream closed when its owner goes, so that every error path is just a
// return. Null holds nothing; release() hands the stream to whoever closes it next.

#include <cstdio>
#include <memory>

namespace kiv::base {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace kiv::base
