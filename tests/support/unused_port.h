#ifndef TESTS_SUPPORT_UNUSED_PORT_H
#define TESTS_SUPPORT_UNUSED_PORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

// A TCP port on 127.0.0.1 where nothing listens: one the kernel just handed out and took back.
// 0 when no socket could be made.
inline unsigned int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  unsigned int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace test_support

#endif
