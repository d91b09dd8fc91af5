--TEST--
send_stg(): default_socket_timeout=1k is 1024 seconds, as PHP's streams read it
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--INI--
default_socket_timeout=1k
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

/* PHP reads the "k" as a factor of 1024. Read as plain decimal text the
 * setting would stop at the letter, 1 s, too short for a reply 1.5 s late. */
$late = new CvTestServer('delay', ['--delay-ms', '1500']);
var_dump(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $late->port));
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
string(20) "<reply status="ok"/>"
