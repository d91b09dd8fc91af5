// Sends one request with cv_send and prints the reply (or the error text).
//
//   send_one PEM HOST PORT [REQUEST]
//
// The server's certificate is checked against OpenSSL's default verify
// locations; name a test CA with SSL_CERT_FILE. Exits 1 on an error text.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvssl/cvssl.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s PEM HOST PORT [REQUEST]\n", argv[0]);
    return 2;
  }
  const char* request = argc == 5 ? argv[4] : "<request type=\"ping\"/>";
  static char reply[16385];  // one TLS record and the terminator
  cv_send(request, argv[1], argv[2], std::atoi(argv[3]), reply, sizeof reply);
  std::printf("%s\n", reply);
  return std::strncmp(reply, "<r_error>", 9) == 0 ? 1 : 0;
}
