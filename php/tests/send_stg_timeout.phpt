--TEST--
send_stg(): the exchange is limited by default_socket_timeout
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--INI--
default_socket_timeout=1
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

/* A server that never replies: the read gives up after about one second
 * instead of waiting for ever. */
$silent = new CvTestServer('silent');
$start = microtime(true);
var_dump(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $silent->port));
$elapsed = microtime(true) - $start;
var_dump($elapsed > 0.8 && $elapsed < 10);

/* The setting counts in seconds, and a negative one means no limit: a reply
 * 1.5 s late still arrives under both. */
$late = new CvTestServer('delay', ['--delay-ms', '1500']);
foreach (['3', '-1'] as $timeout) {
	ini_set('default_socket_timeout', $timeout);
	var_dump(send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $late->port));
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
string(%d) "<r_error>SSL read failed. Error=%d</r_error>"
bool(true)
string(20) "<reply status="ok"/>"
string(20) "<reply status="ok"/>"
