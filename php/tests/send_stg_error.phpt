--TEST--
send_stg(): transaction failures reach the script as "<r_error>" texts
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';

$fixed = new CvTestServer('fixed');
$noLt = new CvTestServer('no-lt');
$oneChar = new CvTestServer('one-char');
$pem = cv_pki('client.pem');

$cases = [
	'refused port' => ['<r/>', $pem, '127.0.0.1', cv_closed_port()],
	'missing PEM file' => ['<r/>', cv_pki('no-such-file.pem'), '127.0.0.1', $fixed->port],
	'PEM without key' => ['<r/>', cv_pki('client-nokey.pem'), '127.0.0.1', $fixed->port],
	'unresolvable host' => ['<r/>', $pem, 'no-such-host.invalid', $fixed->port],
	'reply without "<"' => ['<r/>', $pem, '127.0.0.1', $noLt->port],
	'one-character reply' => ['<r/>', $pem, '127.0.0.1', $oneChar->port],
];
foreach ($cases as $name => $args) {
	echo "$name: ";
	var_dump(send_stg(...$args));
}

/* A client certificate from another authority: the server ends the
 * handshake, which the client notices in the handshake itself (TLS 1.2) or
 * at its first read (TLS 1.3). */
$reply = send_stg('<r/>', cv_pki('client-otherca.pem'), '127.0.0.1', $fixed->port);
$rejected = '~^<r_error>(Unable to connect to SSL server\. SSL_Error|SSL read failed\. Error)=[0-9]+</r_error>$~';
echo 'client from another authority: ', preg_match($rejected, $reply) ? 'refused' : "unexpected: $reply", "\n";
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
refused port: string(69) "<r_error>Unable to connect to server. connect() returned=-1</r_error>"
missing PEM file: string(50) "<r_error>Cannot find/load cert/key file.</r_error>"
PEM without key: string(50) "<r_error>Cannot find/load cert/key file.</r_error>"
unresolvable host: string(41) "<r_error>Failed to resolve host</r_error>"
reply without "<": string(92) "<r_error>Request rejected by SSL server. Make sure you supplied valid certificate.</r_error>"
one-character reply: string(43) "<r_error>SSL read failed. Error=0</r_error>"
client from another authority: refused
