/* Two exchanges with the server at HOST:PORT, the second resuming the
 * first's session; prints the phases of each, in milliseconds:
 *   resumed connect handshake write first_byte total
 * Used by timings_across_delay.sh across a delay line.
 *   timings_probe HOST PORT CERT_FILE CA_FILE PEER_NAME */
#include <stdio.h>
#include <stdlib.h>

#include "cvssl/cvssl.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: timings_probe HOST PORT CERT_FILE CA_FILE PEER_NAME\n");
    return 2;
  }
  cvssl_options* o = cvssl_options_new();
  if (o == NULL || cvssl_options_set_string(o, CVSSL_OPT_CERT_FILE, argv[3]) != CVSSL_OK ||
      cvssl_options_set_string(o, CVSSL_OPT_CA_FILE, argv[4]) != CVSSL_OK ||
      cvssl_options_set_string(o, CVSSL_OPT_PEER_NAME, argv[5]) != CVSSL_OK ||
      cvssl_options_set_long(o, CVSSL_OPT_TIMEOUT_MS, 10000) != CVSSL_OK) {
    fprintf(stderr, "timings_probe: options refused\n");
    return 1;
  }
  int status = 0;
  for (int i = 0; i < 2 && status == 0; i++) {
    cvssl_reply* reply = NULL;
    cvssl_failure failure = {0};
    failure.size = sizeof failure;
    if (cvssl_send(o, argv[1], atoi(argv[2]), "<probe/>", 8, &reply, &failure) != CVSSL_OK) {
      fprintf(stderr, "timings_probe: %s\n", failure.message);
      status = 1;
      break;
    }
    cvssl_timings t = {0};
    t.size = sizeof t;
    cvssl_reply_timings(reply, &t);
    printf("%d %.1f %.1f %.1f %.1f %.1f\n", cvssl_reply_resumed(reply), t.connect * 1e3,
           t.handshake * 1e3, t.write * 1e3, t.first_byte * 1e3, t.total * 1e3);
    cvssl_reply_free(reply);
  }
  cvssl_options_free(o);
  return status;
}
