#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace velmic {

int WriteAll(int fd, std::string_view data, int64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += n;
  }
  return 0;
}

int WriteFileText(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd() < 0) return errno;
  if (int errnum = WriteAll(fd.fd(), data)) return errnum;
  return ::close(fd.release()) == 0 ? 0 : errno;
}

namespace {

Error ReadError(const std::string& name, int errnum) {
  return Error("read " + name + ": " + ErrnoText(errnum));
}

Result<size_t> ReadFd(int fd, const std::string& name, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    // A signal that arrives before any data is no failure, so the read is repeated.
    if (errno == EINTR) continue;
    return {0, ReadError(name, errno)};
  }
}

}  // namespace

BufferedReader::BufferedReader(int fd, std::string name, size_t buffer_size)
    : fd_(fd), name_(std::move(name)), buf_(buffer_size) {}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return {0, {}};
  if (start_ < end_) {
    size_t take = std::min(n, end_ - start_);
    std::memcpy(buf, buf_.data() + start_, take);
    start_ += take;
    return {take, {}};
  }
  // Only an emptied buffer may be bypassed, or bytes would come out of order.
  if (n >= buf_.size()) return ReadFd(fd_, name_, buf, n);
  start_ = end_ = 0;
  auto got = ReadFd(fd_, name_, buf_.data(), buf_.size());
  if (!got.ok() || got.value == 0) return got;
  end_ = got.value;
  size_t take = std::min(n, end_);
  std::memcpy(buf, buf_.data(), take);
  start_ = take;
  return {take, {}};
}

Error BufferedReader::Fill(size_t want) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // One read may return fewer bytes than asked, hence the loop.
  while (end_ < want) {
    auto got = ReadFd(fd_, name_, buf_.data() + end_, buf_.size() - end_);
    if (!got.ok()) return got.error;
    if (got.value == 0) break;
    end_ += got.value;
  }
  return {};
}

// The view points into the buffer, so a later Read or Peek may overwrite what it shows.
Result<std::string_view> BufferedReader::Peek(size_t n) {
  if (n > buf_.size()) n = buf_.size();
  if (end_ - start_ < n) {
    Error err = Fill(n);
    if (err) return {{}, err};
  }
  return {std::string_view(buf_.data() + start_, std::min(n, end_ - start_)), {}};
}

void BufferedReader::Discard(size_t n) { start_ += std::min(n, end_ - start_); }

}  // namespace velmic
