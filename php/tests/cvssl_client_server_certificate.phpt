--TEST--
Cvssl\Client: the server's certificate: expired, wrong host, unknown CA, peer name override, pins
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server', 'openssl'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

function server_with(string $name): CvTestServer
{
	return new CvTestServer('fixed', ['--cert', cv_pki("$name.pem"), '--key', cv_pki("$name.key")]);
}

function try_send(string $what, CvTestServer $server, Options $options, string $host = '127.0.0.1'): void
{
	$client = new Client(Credentials::fromPemFile(cv_pki('client.pem')), $options);
	try {
		$body = $client->send('<r/>', $host, $server->port)->body;
		echo "$what: $body\n";
	} catch (Cvssl\Exception $e) {
		$f = $e->failure;
		echo "$what: ", cv_describe($e), "\n";
		echo "  verify: $f->verifyResult ", var_export($f->verifyReason, true), "\n";
		echo '  message names the server: ', var_export(str_contains($e->getMessage(), "$host:$server->port")
			|| str_contains($e->getMessage(), $host), true), "\n";
	}
}

$ca = cv_pki('ca.pem');
$expired = server_with('server-expired');
$wrongHost = server_with('server-wronghost');
$otherCa = server_with('server-otherca');
$good = server_with('server');
putenv('SSL_CERT_FILE');

try_send('expired', $expired, new Options(caFile: $ca));
try_send('wrong host', $wrongHost, new Options(caFile: $ca), 'localhost');
try_send('unknown CA', $otherCa, new Options(caFile: $ca));
/* The name the certificate carries, given as peer name, while connecting
 * to the address. */
try_send('peer name wrong.example', $wrongHost, new Options(caFile: $ca, peerName: 'wrong.example'));
try_send('peer name other.example', $good, new Options(caFile: $ca, peerName: 'other.example'));

/* Pins of the server's public key: the right one among others, and only
 * wrong ones. */
$pin = cv_pin(cv_pki('server.pem'));
$otherPin = cv_pin(cv_pki('server-otherca.pem'));
var_dump($pin !== $otherPin);
try_send('right pin', $good, new Options(caFile: $ca, pins: [$otherPin, $pin]));
try_send('wrong pin', $good, new Options(caFile: $ca, pins: [$otherPin]));
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
expired: Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: Server certificate refused for 127.0.0.1:%d: certificate has expired (verify result 10)
  verify: 10 'certificate has expired'
  message names the server: true
wrong host: Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: Server certificate refused for localhost:%d: hostname mismatch (verify result 62)
  verify: 62 'hostname mismatch'
  message names the server: true
unknown CA: Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: Server certificate refused for 127.0.0.1:%d: unable to get local issuer certificate (verify result 20)
  verify: 20 'unable to get local issuer certificate'
  message names the server: true
peer name wrong.example: <reply status="ok"/>
peer name other.example: Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: Server certificate refused for 127.0.0.1:%d: hostname mismatch (verify result 62)
  verify: 62 'hostname mismatch'
  message names the server: true
bool(true)
right pin: <reply status="ok"/>
wrong pin: Cvssl\PinMismatchException code=PinMismatch(11) phase=handshake: The public key of 127.0.0.1:%d matches none of the pins
  verify: 0 NULL
  message names the server: true
