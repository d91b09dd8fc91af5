--TEST--
send_stg(): default_socket_timeout=0b11 is 3 seconds, as PHP's streams read it
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--INI--
default_socket_timeout=0b11
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

/* PHP parses the setting as the binary number 11. Read as plain decimal text
 * it would be 0 s, and even a prompt reply would come too late. */
$late = new CvTestServer('delay', ['--delay-ms', '1500']);
var_dump(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $late->port));

/* And the limit is 3 s, not some other one: a server that never replies is
 * given up on after about that long. */
$silent = new CvTestServer('silent');
$start = microtime(true);
var_dump(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $silent->port));
$elapsed = microtime(true) - $start;
var_dump($elapsed > 2.8 && $elapsed < 10);
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
string(20) "<reply status="ok"/>"
string(%d) "<r_error>SSL read failed. Error=%d</r_error>"
bool(true)
