--TEST--
Cvssl\Failure: a failure before the request went out says so (requestSent None, nothing arrived, no partial reply)
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

$port = cv_closed_port();
$client = new Client(Credentials::fromPemFile(cv_pki('client.pem')), new Options(caFile: cv_pki('ca.pem')));
try {
	$client->send('<r/>', '127.0.0.1', $port);
} catch (Cvssl\Exception $e) {
	echo 'Client::send: ', cv_delivery($e->failure), "\n";
}
/* The same from send_stg(), on either interface of the library. */
send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $port);
echo 'send_stg: ', cv_delivery(Cvssl\last_error()), "\n";
echo 'send_stg, second interface: ', cv_php("send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $port);"
	. ' echo cv_delivery(Cvssl\last_error()), "\n";', ['cvssl.cafile' => cv_pki('ca.pem')]);

/* A credential the library refuses before connecting anywhere. */
try {
	(new Client(Credentials::fromPemFile(cv_pki('no-such-file.pem'))))->send('<r/>', '127.0.0.1', $port);
} catch (Cvssl\Exception $e) {
	echo 'missing credentials: ', cv_delivery($e->failure), "\n";
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
Client::send: Connect/Connect: requestSent None, may have arrived false, partial body ''
send_stg: Connect/Connect: requestSent None, may have arrived false, partial body ''
send_stg, second interface: Connect/Connect: requestSent None, may have arrived false, partial body ''
exit 0
missing credentials: Credentials/Credentials: requestSent None, may have arrived false, partial body ''
