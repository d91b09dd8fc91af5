--TEST--
send_stg(): a first read longer than 2048 bytes arrives whole, up to one TLS record
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

/* The server's "bytes" reply: '<', then 'a' to 'z' over and over. */
function expected_bytes(int $n): string
{
	$s = '<';
	for ($i = 1; $i < $n; $i++) {
		$s .= chr(ord('a') + ($i - 1) % 26);
	}
	return $s;
}

/* 20000 bytes leave the server as a full record of 16384 and a second one;
 * one exchange reads one record. */
foreach ([2049, 5000, 16384, 20000] as $n) {
	$server = new CvTestServer('bytes', ['--bytes', (string) $n]);
	$reply = send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $server->port);
	$server->stop();
	echo "$n: ";
	var_dump(strlen($reply), $reply === expected_bytes(min($n, 16384)));
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
2049: int(2049)
bool(true)
5000: int(5000)
bool(true)
16384: int(16384)
bool(true)
20000: int(16384)
bool(true)
