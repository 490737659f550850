// The subscriber of bench/syslog_e2e.sh: counts the messages of one subject at a local
// nats-server and says when all have arrived.
//   nats_count_bench PORT SUBJECT N    prints "ready" once subscribed, then "received N in S s"
//                                      (S from the first message) and exits 0 when N arrived;
//                                      exits 1 when the server closes or sends an error first,
//                                      or when nothing arrives for 60 s (records were lost).
// It reads the NATS protocol itself ("MSG <subject> <sid> [reply] <bytes>" and the payload):
// a client library spends a message object and a wake-up per message, which on a small
// machine takes as much CPU as the program under test. Every message is still received whole.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The payload size at the end of a MSG line.
std::size_t payloadSize(std::string_view line) {
  const std::size_t space = line.rfind(' ');
  return std::strtoul(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SUBJECT N\n", argv[0]);
    return 2;
  }
  const int fd = connectLocal(std::atoi(argv[1]));
  const timeval quiet{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  const long want = std::atol(argv[3]);
  sendAll(fd, std::string("CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB ") + argv[2] +
                  " 1\r\nPING\r\n");
  std::vector<char> buf(1 << 20);
  std::size_t start = 0, end = 0;  // unparsed bytes are buf[start, end)
  long got = 0;
  Clock::time_point first;
  for (;;) {
    // Parse every complete line (and payload) in the buffer.
    for (;;) {
      const std::string_view rest(buf.data() + start, end - start);
      const std::size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, eol);
      if (line.starts_with("MSG ")) {
        const std::size_t total = eol + 2 + payloadSize(line) + 2;
        if (rest.size() < total) {
          if (total > buf.size()) buf.resize(total);
          break;
        }
        if (got++ == 0) first = Clock::now();
        start += total;
        if (got == want) {
          const double s = std::chrono::duration<double>(Clock::now() - first).count();
          std::printf("received %ld in %.3f s\n", got, s);
          return 0;
        }
        continue;
      }
      start += eol + 2;
      if (line == "PING") sendAll(fd, "PONG\r\n");
      if (line == "PONG") {
        std::printf("ready\n");
        std::fflush(stdout);
      }
      if (line.starts_with("-ERR")) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        return 1;
      }
    }
    // Keep the unparsed bytes at the front and read more behind them.
    if (start > 0) {
      std::copy(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(end),
                buf.begin());
      end -= start;
      start = 0;
    }
    const ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (n <= 0) break;
    end += static_cast<std::size_t>(n);
  }
  std::printf("received %ld, then the server closed or went quiet\n", got);
  return 1;
}
