/*
 * Reads and writes whole files with POSIX calls and turns errno into an OS error carrying the
 * system's text and number. Both functions hold the descriptor in an Fd, so early error returns
 * still close it.
 */
#include "python/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::python {

namespace {

Error os_error(int err) { return Error::os(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up the descriptor before closing it, so the destructor does not close it twice.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string bytes;
  struct stat st {};
  // The size is only a reservation hint; the loop reads until end of file whatever fstat says.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<void> write_whole_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_error(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error::os("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error, which the destructor would drop.
  if (fd.close() != 0) return os_error(errno);
  return {};
}

}  // namespace quorvel::python
