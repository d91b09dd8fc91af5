/* A program that uses an installed libcvssl: one exchange, and the reply
 * compared with the text the server was told to send.
 *
 *   consumer CLIENT_PEM PORT EXPECTED_REPLY */
#include <cvssl/cvssl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  char reply[4096];
  if (argc != 4) {
    fprintf(stderr, "usage: %s CLIENT_PEM PORT EXPECTED_REPLY\n", argv[0]);
    return 2;
  }
  cv_send("<request type=\"ping\"/>", argv[1], "localhost", atoi(argv[2]), reply,
          (int)sizeof reply);
  if (strcmp(reply, argv[3]) != 0) {
    fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", argv[0], reply, argv[3]);
    return 1;
  }
  printf("%s\n", reply);
  return 0;
}
