/* The C interface from a program written in C (C11, no OpenSSL header):
 * exchanges with the test server through cv_send and through a
 * cv_send_timeout_fn pointer, a reply cut to a small buffer, and the error
 * text of a refused connection.
 *
 *   c_api_test CLIENT_PEM PORT EXPECTED_REPLY
 *
 * run_c_api_test.sh starts the test server (mode fixed, replying
 * EXPECTED_REPLY) and passes its port. Exits 1 when a check fails. */
#define _POSIX_C_SOURCE 200809L

#include "cvssl/cvssl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures = 0;

static void expect_text(const char* what, const char* got, const char* want) {
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got, want);
    ++failures;
  }
}

/* A loopback port that refuses connections: a socket bound to it but not
 * listening answers every connection attempt with a reset, and holding it
 * keeps anyone else from taking the port meanwhile. Returns the socket and
 * sets *port, or returns -1. */
static int bind_refusing_port(int* port) {
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int main(int argc, char** argv) {
  const char* request = "<request type=\"ping\" id=\"c\"/>";
  const char* pem;
  const char* want;
  char* end = NULL;
  long port_arg;
  int port;
  char reply[4096];
  char small[8];
  cv_send_timeout_fn send_timeout = cv_send_timeout;
  int refused_fd;
  int refused_port = 0;

  if (argc != 4) {
    fprintf(stderr, "usage: %s CLIENT_PEM PORT EXPECTED_REPLY\n", argv[0]);
    return 2;
  }
  pem = argv[1];
  port_arg = strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port_arg < 1 || port_arg > 65535) {
    fprintf(stderr, "c_api_test: bad port \"%s\"\n", argv[2]);
    return 2;
  }
  port = (int)port_arg;
  want = argv[3];
  if (strlen(want) < sizeof small) {
    fprintf(stderr, "c_api_test: the expected reply must be longer than %zu bytes\n", sizeof small);
    return 2;
  }

  /* cv_send returns the caller's buffer, holding the whole reply. */
  if (cv_send(request, pem, "localhost", port, reply, (int)sizeof reply) != reply) {
    fprintf(stderr, "cv_send: did not return the reply buffer\n");
    ++failures;
  }
  expect_text("cv_send", reply, want);

  /* The same through the function type a dlsym caller uses. */
  memset(reply, 'x', sizeof reply);
  send_timeout(request, pem, "localhost", port, reply, (int)sizeof reply, 10000);
  expect_text("cv_send_timeout through cv_send_timeout_fn", reply, want);

  /* A reply longer than the buffer: its first size - 1 bytes, terminated. */
  memset(small, 'x', sizeof small);
  cv_send(request, pem, "localhost", port, small, (int)sizeof small);
  if (memchr(small, '\0', sizeof small) == NULL) {
    fprintf(stderr, "cv_send into %zu bytes: reply not terminated\n", sizeof small);
    ++failures;
  } else if (strlen(small) != sizeof small - 1 || strncmp(small, want, sizeof small - 1) != 0) {
    fprintf(stderr, "cv_send into %zu bytes: got \"%s\", want the first %zu bytes of \"%s\"\n",
            sizeof small, small, sizeof small - 1, want);
    ++failures;
  }

  /* Nothing listening: the connection error text. */
  refused_fd = bind_refusing_port(&refused_port);
  if (refused_fd < 0) {
    perror("c_api_test: binding a loopback port");
    return 1;
  }
  cv_send_timeout(request, pem, "127.0.0.1", refused_port, reply, (int)sizeof reply, 10000);
  close(refused_fd);
  expect_text("cv_send_timeout to a refused port", reply,
              "<r_error>Unable to connect to server. connect() returned=-1</r_error>");

  if (failures != 0) {
    fprintf(stderr, "c_api_test: %d check(s) failed\n", failures);
    return 1;
  }
  printf("c_api_test: all checks passed\n");
  return 0;
}
